#!/usr/bin/env bash
# A sound server that stops taking samples mid-chunk (here: the sink is
# suspended under a playing stream) must not hold the audio queue for good:
# every chunk still ends and the queue runs dry within its time.
#
#   stall_e2e.sh <path to murla-play-queue>
#
# Exit status: 0 pass, 1 fail, 77 skipped (no PulseAudio or sox here).
set -u
player=${1:?usage: stall_e2e.sh <murla-play-queue>}
here=$(cd "$(dirname "$0")" && pwd)
command -v sox >/dev/null || { echo "SKIP: sox not installed" >&2; exit 77; }
source "$here/pulse-env.sh"

wavs=()
for hz in 440 660; do
  wav="$PA_DIR/chunk-$hz.wav"
  sox -n -r 24000 -c 1 -b 16 "$wav" synth 1.0 sine "$hz" vol 0.5
  wavs+=("$wav")
done

# Each stall costs the queue the stall time (2 s here, 4 s in the program)
# before it moves on; far less than this slack, which only bounds a queue
# that would otherwise wait for ever.
"$player" --slack 30 --stall-after 2 "${wavs[@]}" > "$PA_DIR/player.out" &
player_pid=$!
# The sink is suspended once the first chunk plays (its line is printed as
# it starts), however long a loaded machine takes to get there.
for _ in $(seq 1 1200); do
  grep -q '"chunk":1' "$PA_DIR/player.out" && break
  kill -0 "$player_pid" 2>/dev/null || break
  sleep 0.05
done
sleep 0.3
pactl suspend-sink nullsink 1 || { echo "SKIP: the sink cannot be suspended" >&2; kill "$player_pid"; exit 77; }
wait "$player_pid"
status=$?
pactl suspend-sink nullsink 0
cat "$PA_DIR/player.out"
if [ $status -ne 0 ]; then
  echo "FAIL: the queue did not run dry behind a stalled stream (status $status)" >&2
  exit 1
fi
grep -q '"backend":"pulse"' "$PA_DIR/player.out" || { echo "FAIL: the sound server was not used" >&2; exit 1; }
echo "PASS: every chunk ended although the server stopped taking samples"
