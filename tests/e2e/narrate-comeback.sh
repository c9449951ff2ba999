#!/usr/bin/env bash
# End to end, a transcript that is gone for a moment, or changes other than
# by growing, and comes back: the real service in a scratch home attaches a
# Claude Code session of eight replies (the newest heard at the attach), and
# the transcript is moved away and back, cut and written back over a second
# and a half, saved the way an editor saves with a backup, and saved with an
# earlier line rewritten; then the service is stopped with SIGTERM and
# started again, and the transcript is saved with an earlier line rewritten,
# deleted and copied back, and moved away and back. Each time it comes back
# with one new reply. Last, the service is stopped, the transcript saved with
# an earlier line rewritten and no new reply, and the service started a third
# time; then a reply is appended. Checks, from the chunks the player began
# (the log): every new reply is heard once, nothing older is heard again.
#
#   narrate-comeback.sh <murla>      (in scratch-env)
# Exit status: 0 pass, 1 fail, 77 skipped (no espeak-ng or python3).
set -u
murla=${1:?usage: narrate-comeback.sh <murla>}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/driven-service.sh"
run_voiced_driver "$here/narrate_comeback_driver.py" "$murla"
