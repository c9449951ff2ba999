#!/usr/bin/env bash
# Runs the caption window's X11 test on a private X server: starts Xvfb on a
# display it picks itself (a 1440 × 900 screen), runs the test there with
# Qt's xcb platform in a scratch home, and ends the server by its pid.
#
#   xvfb-window-test.sh <path to murla_caption_x11_tests>
#
# Exit status: the test's; 77 (skipped) when Xvfb is not installed.
set -u
test_binary=${1:?usage: xvfb-window-test.sh <murla_caption_x11_tests>}
here=$(cd "$(dirname "$0")" && pwd)
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed (Debian package xvfb)" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/murla-xvfb.XXXXXX")
XVFB_PID=
cleanup() {
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null; wait "$XVFB_PID" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd: the server takes a free display number and writes it to fd 3,
# so parallel runs never race for one.
Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
XVFB_PID=$!
for _ in $(seq 1 1200); do  # up to a minute on a loaded machine
  [ -s "$work/display" ] && break
  kill -0 "$XVFB_PID" 2>/dev/null || break
  sleep 0.05
done
display=$(tr -d '[:space:]' <"$work/display")
if [ -z "$display" ]; then
  echo "FAIL: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

"$here/../scratch-env" DISPLAY=":$display" QT_QPA_PLATFORM=xcb -- "$test_binary"
