#!/usr/bin/env bash
# End to end, a transcript rewritten while the service was down and not
# shorter than where reading stopped: the real service in a scratch home
# narrates a Claude Code session, is stopped with SIGTERM once everything was
# heard, and its transcript is changed twice before a start: the last answer
# removed at a line boundary and a longer one written, then a cut in the
# middle of a line and an answer written past the stored point. Checks, from
# the chunks the player began (the log): each start reads the file as a
# replaced one, says so in the log, and speaks the new answer exactly once.
#
#   narrate-rewritten.sh <murla>      (in scratch-env)
# Exit status: 0 pass, 1 fail, 77 skipped (no espeak-ng or python3).
set -u
murla=${1:?usage: narrate-rewritten.sh <murla>}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/driven-service.sh"
run_voiced_driver "$here/narrate_rewritten_driver.py" "$murla"
