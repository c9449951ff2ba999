#!/usr/bin/env bash
# End to end, the X server going away under the running service: the real
# service on a private Xvfb (Qt's xcb platform) narrates a Claude Code
# session, and the X server is killed while a reply plays. Checks: the
# service leaves as a quit does (status 0, a log line saying why, its socket
# removed, its children ended, no chunk file left) and the session's entry
# keeps the part of the reply not yet heard.
#
#   x-server-loss.sh <murla>      (in scratch-env, under tests/with-x11.sh)
# Exit status: 0 pass, 1 fail, 77 skipped (no espeak-ng or python3).
set -u
murla=${1:?usage: x-server-loss.sh <murla>}
here=$(cd "$(dirname "$0")" && pwd)
for tool in espeak-ng python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed" >&2; exit 77; }
done
[ -n "${XVFB_PID:-}" ] || { echo "FAIL: run under tests/with-x11.sh" >&2; exit 1; }
source "$here/driven-service.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/murla-xloss.XXXXXX")
end_children() {
  local pid
  for pid in $(cat "$work/children" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
}
trap 'end_service_of "$work"; end_children; rm -rf "$work"' EXIT

python3 "$here/x_server_loss_driver.py" "$murla" "$work" "$XVFB_PID"
status=$?
[ $status -ne 0 ] && show_service_log "$work"
exit $status
