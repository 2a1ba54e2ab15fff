#!/bin/sh
# Builds the beamforming benchmark in Release (its own build folder) and prints its figures: the
# library beside a straightforward beamformer measured in the same run.
# Usage: bench/beam/run.sh [build dir, default build-release] [bench_beam options]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-release}
[ $# -gt 0 ] && shift
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_beam bench_methods zelbeam_tool >/dev/null
echo "beamforming benchmark, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/beam/bench_beam" "$@"
echo
"$build/bench/beam/bench_methods"
# The whole zelbeam process, CLEAN-SC of 1.5 s of the reference recording (looped) at 1.6 kHz.
take=$(mktemp --suffix=.raw)
trap 'rm -f "$take"' EXIT
for _ in 1 2 3 4 5 6 7 8 9; do cat "$root/tests/data/beam-reference/two_sources.raw"; done |
  head -c $((66150 * 192)) >"$take"
start=$(date +%s.%N)
"$build/beam/zelbeam/zelbeam" --geometry "$root/tests/data/beam-reference/array_64.xml" \
  --grid -0.2,0.2,-0.2,0.2,-0.3,0.01 --freq 1600 --method cleansc --sources 2 "$take"
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN { printf "whole zelbeam process, CLEAN-SC of 1.5 s: %.3f s\n", e - s }'
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
