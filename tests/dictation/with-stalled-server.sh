#!/usr/bin/env bash
# with-stalled-server.sh -- COMMAND [ARGS ...]
# Runs COMMAND against a private PulseAudio server that is stopped (SIGSTOP)
# after it started: its socket is there, but nothing answers on it, as with
# a sound server that hangs. MURLA_EXPECT_STALLED_SERVER=1 tells the test.
# Exit status: COMMAND's; 77 without PulseAudio.
set -u
[ "${1:-}" = "--" ] && shift
. "$(cd "$(dirname "$0")" && pwd)/../audio/pulse-env.sh"
stalled_cleanup() {
  kill -CONT "$PA_PID" 2>/dev/null
  pa_cleanup
}
trap stalled_cleanup EXIT
kill -STOP "$PA_PID"
MURLA_EXPECT_STALLED_SERVER=1 "$@"
