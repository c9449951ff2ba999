#!/usr/bin/env bash
# The sound server's list names Murla's stream "Murla", with the murla icon,
# whichever of Murla's own audio clients opened it: the player plays a WAV
# file into a private PulseAudio server while its sink inputs are read. A
# program the player starts does not take the name.
#
#   stream-name.sh <path to murla>      (inside scratch-env)
#
# Exit status: 0 pass, 1 fail, 77 skipped (no PulseAudio or sox).
set -u
murla=${1:?usage: stream-name.sh <murla>}
here=$(cd "$(dirname "$0")" && pwd)
command -v sox >/dev/null || { echo "SKIP: sox not installed" >&2; exit 77; }
source "$here/pulse-env.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }

wav="$PA_DIR/tone.wav"
sox -n -r 24000 -c 1 -b 16 "$wav" synth 4 sine 440 vol 0.3
"$murla" "$wav" 2>"$PA_DIR/player.err" &
pid=$!
inputs=""
for _ in $(seq 1 400); do
  inputs=$(pactl list sink-inputs 2>/dev/null)
  echo "$inputs" | grep -q 'application.process.binary = "murla"' && break
  sleep 0.025
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
echo "$inputs" | grep -q 'application.process.binary = "murla"' || fail "the player's stream never showed: $(cat "$PA_DIR/player.err")"
echo "$inputs" | grep -q 'application.name = "Murla"' || fail "the stream is not named Murla: $inputs"
echo "$inputs" | grep -q 'application.icon_name = "murla"' || fail "the stream has not the murla icon: $inputs"
echo "$inputs" | grep -q 'QtPulseAudio' && fail "Qt's own client name is still shown: $inputs"
echo "ok   the player's stream is listed as Murla with its icon"
