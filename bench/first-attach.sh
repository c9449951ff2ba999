#!/usr/bin/env bash
# The main queue at the first attach after a start, measured from outside
# (bench/first_sound_pings.py): offscreen, then on a desktop (a private X
# server with a tray and a painted background), each with a private PulseAudio and session bus. Run
# inside tests/scratch-env:
#   tests/scratch-env -- bench/first-attach.sh build/murla [rounds=3] [sessions=claude:200,gemini:21] [before]
# With a fourth argument, that build is measured in the same rounds, each
# round running it first. Exit status 1 when a round misses its goal.
set -u
murla=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
rounds=${2:-3}
sessions=${3:-claude:200,gemini:21}
here=$(cd "$(dirname "$0")" && pwd)
pings=(python3 "$here/first_sound_pings.py" "$murla" --rounds "$rounds" --sessions "$sessions")
if [ -n "${4:-}" ]; then
  pings+=(--before "$(cd "$(dirname "$4")" && pwd)/$(basename "$4")")
fi
status=0
QT_QPA_PLATFORM=offscreen "$here/with-pulse.sh" -- "$here/with-session-bus.sh" -- "${pings[@]}" || status=1
"$here/../tests/with-x11.sh" --trayer --wallpaper -- "$here/with-pulse.sh" -- "$here/with-session-bus.sh" -- "${pings[@]}" || status=1
exit $status
