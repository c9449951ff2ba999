#!/usr/bin/env bash
# End to end, a reply line with no sentence end: the real service in a
# scratch home follows two Claude Code sessions. One answers "Big reply
# starts here. " and then two megabytes of words with no full stop, among
# them one stretch the voice cannot make (its sound would pass the voice's
# size bound, TTS_MAX_WAV_BYTES); the other answers briefly meanwhile.
# Checks: the voice is never asked for more than 500 characters at once, the
# line is cut at the last blank before the limit, the chunk it fails on is
# logged once and those after it are spoken, and the other session's answer
# is heard while the long one goes on.
#
#   long-line.sh <murla>      (in scratch-env)
# Exit status: 0 pass, 1 fail, 77 skipped (no espeak-ng or python3).
set -u
murla=${1:?usage: long-line.sh <murla>}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/driven-service.sh"
# A chunk of ordinary words makes under 1 MB of sound at the speed used; the
# stretch of symbols, each said as a word, more than 3 MB.
export TTS_MAX_WAV_BYTES=1800000
run_voiced_driver "$here/long_line_driver.py" "$murla"
