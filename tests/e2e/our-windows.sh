#!/usr/bin/env bash
# End to end, a new user's first start on a desktop with a window manager:
# the real service on a private Xvfb with openbox, captions on. Checks what
# the window manager holds: every window of the service names Murla, the
# windows it opens (the welcome window, the settings) come in front of the
# caption window, which is above other programs' windows again once one of
# them has the focus; and what the first start leaves in the user's defaults.
#
#   our-windows.sh <murla>      (in scratch-env, under tests/with-x11.sh --wm)
# Exit status: 0 pass, 1 fail, 77 skipped (no python3 or xdotool).
set -u
murla=${1:?usage: our-windows.sh <murla>}
here=$(cd "$(dirname "$0")" && pwd)
for tool in python3 xdotool; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed" >&2; exit 77; }
done
[ -n "${XVFB_PID:-}" ] || { echo "FAIL: run under tests/with-x11.sh --wm" >&2; exit 1; }
source "$here/driven-service.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/murla-windows.XXXXXX")
trap 'end_service_of "$work"; rm -rf "$work"' EXIT

python3 "$here/our_windows_driver.py" "$murla" "$work"
status=$?
[ $status -ne 0 ] && show_service_log "$work"
exit $status
