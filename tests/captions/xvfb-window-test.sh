#!/usr/bin/env bash
# Runs the caption window's X11 test on a private X server (tests/with-x11.sh:
# Xvfb on a display it picks itself, a 1440 × 900 screen, ended by its pid)
# with Qt's xcb platform in a scratch home.
#
#   xvfb-window-test.sh <path to murla_caption_x11_tests>
#
# Exit status: the test's; 77 (skipped) when Xvfb is not installed.
set -u
test_binary=${1:?usage: xvfb-window-test.sh <murla_caption_x11_tests>}
here=$(cd "$(dirname "$0")" && pwd)
# scratch-env drops DISPLAY, so the server's display is handed on by name.
exec "$here/../with-x11.sh" -- bash -c 'exec "$1" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb -- "$2"' _ \
  "$here/../scratch-env" "$test_binary"
