#!/usr/bin/env bash
# The CPU that zelcamera costs at the array's real rate with one page open in a headless browser
# and its default settings, beside zelrecord writing a raw file, measured at the same time in the
# same run: each program runs with an emulated array of its own in a private network namespace
# (both bind the array's port). The browser's own CPU is not counted. CPU is counted over the
# steady state, from 4 s after the start, from /proc. Builds nothing.
#   bench/camera/run.sh [seconds, default 20] [build dir, default build] [baseline build dir|-]
#                       [video]
# A zelcamera that has access checks runs on 0.0.0.0 with a token (its namespace is its own),
# the page opened with ?token= and every request checked. With a baseline build dir, that
# build's zelcamera is measured at the same time too (e.g. one built before a change), and the
# two cameras' CPU and maps/s are compared. With `video` zelcamera also shows GStreamer's moving
# test picture at 640 x 480, 30 frames a second, under the map.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
geometry=$root/tests/data/beam-reference/array_64.xml

cpu_seconds() { awk -v tck="$(getconf CLK_TCK)" '{ print ($14 + $15) / tck }' "/proc/$1/stat"; }
now() { date +%s.%N; }
# The camera of a build folder: tools/ now, beam/ in builds from before the programs moved.
camera_in() {
  local dir
  for dir in tools beam; do
    if [ -x "$1/$dir/zelcamera/zelcamera" ]; then
      echo "$1/$dir/zelcamera/zelcamera"
      return
    fi
  done
}

# The emulator plays a point source where it can, noise otherwise.
sim_signal() {
  if "$1/tools/zelsim/zelsim" --help | grep -q -- '--source '; then
    echo "--geometry $geometry --source 0.10,-0.05,-0.30"
  else
    echo "--signal noise"
  fi
}

# One program with its emulator, inside its namespace; prints "CPU-seconds-per-second maps/s".
# program: zelcamera, baseline (the baseline build's zelcamera) or zelrecord.
measure() {
  local program=$1 seconds=$2 build=$3 work=$4 pid browser="" camera_build=$3 auth=() url
  [ "$program" = baseline ] && camera_build=$5
  # shellcheck disable=SC2046
  "$build/tools/zelsim/zelsim" $(sim_signal "$build") 2>"$work/$program.zelsim.log" &
  local sim=$!
  sleep 0.5
  if [ "$program" != zelrecord ]; then
    local camera args=()
    camera=$(camera_in "$camera_build")
    url=http://127.0.0.1:8080/
    if "$camera" --help | grep -q -- --token-file; then
      head -c 18 /dev/urandom | base64 | tr '+/' '-_' >"$work/$program.token"
      args=(--listen 0.0.0.0 --token-file "$work/$program.token")
      auth=(-H "Authorization: Bearer $(cat "$work/$program.token")")
      url="$url?token=$(cat "$work/$program.token")"
    fi
    [ -z "${ZEL_BENCH_VIDEO:-}" ] || args+=(--video "$ZEL_BENCH_VIDEO")
    "$camera" --geometry "$geometry" "${args[@]}" 2>"$work/$program.log" &
    pid=$!
    sleep 1
    # METHOD=cleansc (orth, functional) measures the camera with that method.
    if [ -n "${METHOD:-}" ]; then
      curl -sf "${auth[@]}" -H 'Content-Type: application/json' -d "{\"method\": \"$METHOD\"}" \
        http://127.0.0.1:8080/api/settings >/dev/null ||
        echo "run.sh: the camera refused method $METHOD" >&2
    fi
    chromium --headless=new --no-sandbox --disable-gpu --user-data-dir="$work/profile.$program" \
      "$url" >/dev/null 2>&1 &
    browser=$!
  else
    "$build/tools/zelrecord/zelrecord" -t raw "$work/take.raw" 2>"$work/zelrecord.log" &
    pid=$!
  fi
  sleep 4
  local c0 t0 c1 t1 clients="" m0=0 m1=0
  status() { curl -s "${auth[@]}" http://127.0.0.1:8080/api/status; }
  maps() { status | sed -n 's/.*"maps":\([0-9]*\).*/\1/p'; }
  [ "$program" != zelrecord ] && m0=$(maps)
  c0=$(cpu_seconds "$pid" 2>/dev/null) t0=$(now)
  sleep "$seconds"
  c1=$(cpu_seconds "$pid" 2>/dev/null) t1=$(now)
  if [ "$program" != zelrecord ]; then
    m1=$(maps)
    local doc
    doc=$(status)
    clients=$(echo "$doc" | sed -n 's/.*"clients":\([0-9]*\).*/\1/p')
    echo "$doc" | sed -n 's/.*"video":{[^}]*"frames_per_second":\([0-9.]*\).*/\1/p' \
      >"$work/$program.pictures"
    kill "$browser" 2>/dev/null || true
    wait "$browser" 2>/dev/null || true
  fi
  kill -INT "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  kill "$sim"
  wait "$sim" 2>/dev/null || true
  if [ -z "$c0" ] || [ -z "$c1" ]; then
    echo "failed: $program ended early: $(tail -1 "$work/$program.log" 2>/dev/null)"
    return
  fi
  if [ "$program" != zelrecord ] && [ "$clients" != 1 ]; then
    echo "failed: the page was not connected (clients: ${clients:-none})"
    return
  fi
  awk -v c="$c1" -v d="$c0" -v t="$t1" -v s="$t0" -v m="${m1:-0}" -v n="${m0:-0}" \
    'BEGIN { printf "%.4f %.1f\n", (c - d) / (t - s), (m - n) / (t - s) }'
}

if [ "${1:-}" = --measure ]; then
  shift
  measure "$@"
  exit
fi

seconds=${1:-20}
build=$(cd "${2:-$root/build}" && pwd)
baseline=""
if [ -n "${3:-}" ] && [ "$3" != - ]; then
  baseline=$(cd "$3" && pwd)
  [ -n "$(camera_in "$baseline")" ] ||
    { echo "run.sh: no zelcamera in $baseline" >&2; exit 1; }
fi
if [ "${4:-}" = video ]; then
  export ZEL_BENCH_VIDEO="videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=480,framerate=30/1"
fi
for program in tools/zelsim/zelsim tools/zelcamera/zelcamera tools/zelrecord/zelrecord; do
  if [ ! -x "$build/$program" ]; then
    echo "run.sh: $build/$program not found; build the project first" >&2
    exit 1
  fi
done
command -v chromium >/dev/null || { echo "run.sh: chromium missing (scripts/setup.sh installs it)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zelbench-camera.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "zelcamera (one page open) beside zelrecord -t raw, 44100 Hz, $seconds s each at the same" \
  "time, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "emulator: $(sim_signal "$build")"
programs=(zelcamera zelrecord)
[ -n "$baseline" ] && programs+=(baseline)
[ -z "${ZEL_BENCH_VIDEO:-}" ] || echo "video: $ZEL_BENCH_VIDEO"
for program in "${programs[@]}"; do
  "$root/tests/netns.sh" bash "$0" --measure "$program" "$seconds" "$build" "$work" \
    "$baseline" >"$work/$program.cpu" &
done
wait
lost() { sed -n 's/.*lost frames \([0-9]*\).*/\1/p' "$work/$1.log" | tail -1; }
read -r camera camera_maps <"$work/zelcamera.cpu"
read -r record _ <"$work/zelrecord.cpu"
checks=""
grep -q -- "--token-file" <("$(camera_in "$build")" --help) &&
  checks=", token on 0.0.0.0"
printf '%-56s %10s %8s %12s\n' program "CPU (s/s)" "maps/s" "lost frames"
printf '%-56s %10s %8s %12s\n' "zelcamera, one page, ${METHOD:-default settings}$checks" "$camera" \
  "$camera_maps" "$(lost zelcamera)"
[ -z "${ZEL_BENCH_VIDEO:-}" ] ||
  echo "pictures/s made at the end: $(cat "$work/zelcamera.pictures" 2>/dev/null || echo none)"
printf '%-56s %10s %8s %12s\n' "zelrecord -t raw to a file" "$record" "" "$(lost zelrecord)"
status=0
if [ -n "$baseline" ]; then
  read -r base base_maps <"$work/baseline.cpu"
  printf '%-56s %10s %8s %12s\n' "zelcamera of the baseline build, one page" "$base" \
    "$base_maps" "$(lost baseline)"
fi
case "$camera $record ${base:-}" in
  *failed*) echo "no ratio: a program failed"; status=1 ;;
  *) awk -v m="$camera" -v r="$record" 'BEGIN { printf "zelcamera / zelrecord: %.2f\n", m / r }'
     if [ -n "$baseline" ]; then
       awk -v m="$camera" -v b="$base" -v x="$camera_maps" -v y="$base_maps" \
         'BEGIN { printf "zelcamera / baseline zelcamera: CPU %.2f, maps/s %.2f\n", m / b, x / y }'
     fi ;;
esac
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
