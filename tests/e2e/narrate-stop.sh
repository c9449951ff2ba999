#!/usr/bin/env bash
# End to end, stopping narration mid-reply: the real service in a scratch
# home narrates a Claude Code session (attached by itself as the one fresh
# session); a twenty-paragraph reply is stopped with the socket's "clear" and
# a reply of ten megabytes with the spoken "stop". Checks, from the chunks
# the player began (the log) and the texts the voice was asked for: nothing
# more of a stopped reply plays or is synthesised, the next reply is heard in
# full, and a restart brings back nothing the stops ended.
#
#   narrate-stop.sh <murla>      (in scratch-env)
# Exit status: 0 pass, 1 fail, 77 skipped (no espeak-ng or python3).
set -u
murla=${1:?usage: narrate-stop.sh <murla>}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/driven-service.sh"
run_voiced_driver "$here/narrate_stop_driver.py" "$murla"
