#!/usr/bin/env bash
# End to end, a restart in the middle of a reply: the real service in a
# scratch home narrates a Claude Code session (attached by itself as the one
# fresh session), is stopped with SIGTERM while a long reply plays, and is
# started again after more answers were written while it was down; the
# companion tool's list meanwhile names a session whose transcript is gone.
# Checks, from the chunks the player began (the log): over the two runs every
# chunk of what was read before the stop is spoken exactly once and in order,
# of what came while the service was down only the newest answer is spoken,
# a later answer is spoken as usual, the stop left no socket and no chunk
# file, and the entry whose transcript is gone was removed.
#
#   narrate-resume.sh <murla>      (in scratch-env)
# Exit status: 0 pass, 1 fail, 77 skipped (no espeak-ng or python3).
set -u
murla=${1:?usage: narrate-resume.sh <murla>}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/driven-service.sh"
run_voiced_driver "$here/narrate_resume_driver.py" "$murla"
