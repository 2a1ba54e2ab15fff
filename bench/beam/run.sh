#!/bin/sh
# Builds the beamforming benchmark in Release (its own build folder) and prints its figures: the
# library beside a straightforward beamformer measured in the same run, in memory; then zelbeam
# as a user runs it on 64-channel HDF5 recordings of 1.5 s, 60 s and 10 min (made once, from the
# reference recording repeated, under the build folder): whole-process time and peak memory, the
# stages of the map, the straightforward beamformer on the same files, and one band against five.
# Usage: bench/beam/run.sh [build dir, default build-release] [bench_beam options]
#   ZEL_BENCH_FILES=0 leaves the recordings out; ZEL_BENCH_LONG=0 leaves out the 10-minute one
#   (6.8 GB).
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

[ "${ZEL_BENCH_FILES:-1}" = 0 ] && exit 0
files=$build/bench-recordings
mkdir -p "$files"
lengths="1.5 60"
[ "${ZEL_BENCH_LONG:-1}" = 0 ] || lengths="$lengths 600"
for s in $lengths; do
  [ -f "$files/rec_$s.h5" ] || /usr/bin/python3 "$here/make_recording.py" "$s" "$files/rec_$s.h5"
done
zelbeam=$build/tools/zelbeam/zelbeam
grid=-0.2,0.2,-0.2,0.2,-0.3,0.01
geometry=$root/tests/data/beam-reference/array_64.xml

# One zelbeam run; its elapsed and CPU seconds and peak resident memory go to $files/time.
run() {
  /usr/bin/time -f "%e %U %S %M" -o "$files/time" "$zelbeam" --geometry "$geometry" --grid "$grid" \
    --block 1024 --overlap 50 "$@" >/dev/null
}
cpu() { awk '{ print $2 + $3 }' "$files/time"; }

echo
echo "zelbeam, whole process, 8 kHz third octave, 41 x 41, 1024, 50 %:"
printf '  %-34s %10s %10s %10s\n' "recording" "elapsed s" "CPU s" "peak MB"
for s in $lengths; do
  run --freq 8000 "$files/rec_$s.h5"
  awk -v name="$s s" '{ printf "  %-34s %10s %10.2f %10.1f\n", name, $1, $2 + $3, $4 / 1024 }' \
    "$files/time"
done
run --freq 8000 "$files/rec_60.h5"
one=$(cpu)
run --freq 500,1000,2000,4000,8000 "$files/rec_60.h5"
five=$(cpu)
awk -v one="$one" -v five="$five" 'BEGIN { printf "  60 s, one band against five (500..8000 Hz): CPU %.2f s against %.2f s, %.2fx (aim <= 1.5x)\n", one, five, five / one }'

run --freq 1600 --method cleansc "$files/rec_1.5.h5"
awk '{ printf "  1.5 s, CLEAN-SC at 1.6 kHz: elapsed %s s, CPU %.2f s\n", $1, $2 + $3 }' "$files/time"
echo
for s in 1.5 60; do
  "$build/bench/beam/bench_beam" --file "$files/rec_$s.h5"
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
