#!/usr/bin/env bash
# End to end, stepping back after a restart: the real service in a scratch
# home narrates three replies of a Claude Code session, is stopped with
# SIGTERM and started again (the session resumes with nothing left to say).
# Then, before any new reply, MPRIS Previous and the control socket's scrub
# to one and two messages back each make an earlier reply heard again: the
# speech engine is asked for it anew, and the player starts it, with its
# session and message.
#
#   history-after-restart.sh <murla>   (under dbus-run-session, in scratch-env)
# Exit status: 0 pass, 1 fail, 77 skipped (no espeak-ng, python3 or dbus-send).
set -u
murla=${1:?usage: history-after-restart.sh <murla>}
here=$(cd "$(dirname "$0")" && pwd)
command -v dbus-send >/dev/null || { echo "SKIP: dbus-send not installed" >&2; exit 77; }
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "SKIP: no session bus" >&2; exit 77; }
source "$here/driven-service.sh"
run_voiced_driver "$here/history_after_restart_driver.py" "$murla"
