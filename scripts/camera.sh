#!/usr/bin/env bash
# The live acoustic camera in one command, on an emulated array: set up and build, start the
# emulator with a point source moving back and forth in front of the array, run zelcamera on
# loopback and open its page in a browser where there is one, until Ctrl-C. With --video, the
# source moves 1 m in front of the array and a synthetic video (scripts/dot_video.py) shows a
# bright dot where a camera at the array's centre would see it, under the map.
#   scripts/camera.sh [--video] [ZELCAMERA OPTION]...
#   ZEL_BUILD_DIR        build folder (default: build)
#   ZEL_CAMERA_PATH      the source's path for zelsim --source-path (default
#                        -0.15,-0.05,-0.30:0.15,0.05,-0.30:6, metres and seconds; with --video
#                        -0.40,-0.10,-1.00:0.40,0.10,-1.00:8)
#   ZEL_CAMERA_CALIBRATION  with --video, the calibration file (default: BUILD/zelcamera-calibration.json)
#   ZEL_DEMO_NO_BUILD    1: use the build folder as it is, without set-up or build
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZEL_BUILD_DIR:-$root/build}
geometry=$root/tests/data/beam-reference/array_64.xml
# shellcheck source=scripts/emulator.sh
. "$root/scripts/emulator.sh"
video=0
if [ "${1:-}" = --video ]; then
  video=1
  shift
fi

build_unless_told "$root" "$build"
if [ ! -x "$build/tools/zelcamera/zelcamera" ]; then
  echo "camera.sh: $build/tools/zelcamera/zelcamera was not built" >&2
  exit 1
fi
if [ "$video" = 1 ]; then
  path=${ZEL_CAMERA_PATH:--0.40,-0.10,-1.00:0.40,0.10,-1.00:8}
  # The picture's field at 1 m (60 degrees across 640 x 480), 41 x 31 points.
  grid=-0.56,0.56,-0.42,0.42,-1.0,0.028
  video_port=8091
  options=(--video "tcpclientsrc host=127.0.0.1 port=$video_port ! multipartdemux ! jpegdec"
           --calibration "${ZEL_CAMERA_CALIBRATION:-$build/zelcamera-calibration.json}")
else
  path=${ZEL_CAMERA_PATH:--0.15,-0.05,-0.30:0.15,0.05,-0.30:6}
  # The grid in the source's plane, 41 x 41 points.
  grid=-0.25,0.25,-0.25,0.25,-0.3,0.0125
  options=()
fi
log=$(mktemp "${TMPDIR:-/tmp}/zelsim.XXXXXX")
start_emulator "$build/tools/zelsim/zelsim" "$log" --geometry "$geometry" --source-path "$path"
"$build/tools/zelcamera/zelcamera" --geometry "$geometry" --grid "$grid" "${options[@]}" "$@" &
camera=$!
dots=""
trap 'kill "$camera" ${dots:+"$dots"} 2>/dev/null || true; wait "$camera" 2>/dev/null || true
      kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -f "$log"' EXIT
if [ "$video" = 1 ]; then
  # The dot's camera is the default calibration's: hfov 60, at the array's origin, unturned.
  /usr/bin/python3 "$root/scripts/dot_video.py" --path="$path" --grid-z=-1.0 \
    --port="$video_port" &
  dots=$!
fi
sleep 1
if command -v xdg-open >/dev/null && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  xdg-open http://127.0.0.1:8080/ >/dev/null 2>&1 || true
else
  echo "camera.sh: open http://127.0.0.1:8080/ in a browser; Ctrl-C stops"
fi
status=0
wait "$camera" || status=$?
exit $status
