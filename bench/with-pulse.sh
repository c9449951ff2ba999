#!/usr/bin/env bash
# with-pulse.sh -- COMMAND [ARGS ...]
# Runs COMMAND with a private PulseAudio server (tests/audio/pulse-env.sh)
# whose default sink is a null sink, named in BENCH_SINK; the server is
# ended with the command. Exit status: COMMAND's; 77 without PulseAudio.
set -u
[ "${1:-}" = "--" ] && shift
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/audio/pulse-env.sh"
export BENCH_SINK=nullsink
"$@"
