#!/usr/bin/env bash
# What listening costs zelcamera and how late its sound reaches the page (listen.py says how it
# is measured), in a network namespace of its own. Builds nothing.
#   bench/camera/listen.sh [seconds a phase, default 20] [build dir, default build]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-20}
build=$(cd "${2:-$root/build}" && pwd)
for program in tools/zelsim/zelsim beam/zelcamera/zelcamera; do
  if [ ! -x "$build/$program" ]; then
    echo "listen.sh: $build/$program not found; build the project first" >&2
    exit 1
  fi
done
export ZELSIM=$build/tools/zelsim/zelsim ZELCAMERA=$build/beam/zelcamera/zelcamera
export ZEL_GEOMETRY=$root/tests/data/beam-reference/array_64.xml PYTHONDONTWRITEBYTECODE=1
exec "$root/tests/netns.sh" /usr/bin/python3 "$root/bench/camera/listen.py" "$seconds"
