#!/usr/bin/env bash
# End to end, an agent that saves its whole transcript at every turn (the old
# lines and the new reply written to a temporary file renamed over it): the
# real service in a scratch home attaches a Claude Code session and hears the
# first saves after the attach, is stopped with SIGTERM and started again,
# and hears the first save after the restart and fifteen saves in a row, no
# line ever appended. Checks, from the chunks the player began (the log):
# every reply is heard once and in order.
#
#   narrate-saved-whole.sh <murla>      (in scratch-env)
# Exit status: 0 pass, 1 fail, 77 skipped (no espeak-ng or python3).
set -u
murla=${1:?usage: narrate-saved-whole.sh <murla>}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/driven-service.sh"
run_voiced_driver "$here/narrate_saved_whole_driver.py" "$murla"
