#!/usr/bin/env bash
# A chunk that comes while the sound server's stream is still open but idle
# (half a second after the one before ran out) must not queue behind silence
# fed into that stream, and a chunk too short for the server to start on its
# own must still be heard. Three tones, each enqueued half a second after the
# queue ran dry: long, short, long. Checks that all three are heard in order
# and whole, and that silence was handed to the server only for the short
# one (at most a buffer's worth, never after a long chunk).
#
#   open_stream_e2e.sh <path to murla-play-queue>
#
# Exit status: 0 pass, 1 fail, 77 skipped (no PulseAudio or sox here).
set -u
player=${1:?usage: open_stream_e2e.sh <murla-play-queue>}
here=$(cd "$(dirname "$0")" && pwd)
command -v sox >/dev/null || { echo "SKIP: sox not installed" >&2; exit 77; }
source "$here/pulse-env.sh"

tones=("0.60,440" "0.08,660" "0.50,880")
make_tones "${tones[@]}"

# The short tone is 1920 frames at 24 kHz; the server's buffer is at most a
# quarter of a second (6000 frames).
judge_round() {
  local rec=$1 out=$2 result=0
  play_recorded "$rec" "$out" "$player" --gap 0.5 "${wavs[@]}" || return 1
  python3 "$here/analyze_recording.py" "$rec" "${tones[@]}" > "$PA_DIR/analysis.json" || result=1
  cat "$PA_DIR/analysis.json"
  python3 - "$out" <<'PY' || result=1
import json, sys
summary = json.loads(open(sys.argv[1]).readlines()[-1])
silence = summary["silenceFrames"]
if not 0 < silence <= 6000 - 1920:
    print("FAIL: %d frames of silence handed over; expected some for the short chunk only" % silence,
          file=sys.stderr)
    sys.exit(1)
PY
  return $result
}

# Real-time sound on a loaded machine: a round whose player says it was
# starved (kept off the processor, so that the sound server ran dry under a
# tone, or its gap came late) is played again. A fault that shows in every
# round fails, and so does one in a round that was not starved.
rounds=4
for round in $(seq 1 $rounds); do
  echo "round $round of $rounds"
  out="$PA_DIR/player-$round.out"
  if judge_round "$PA_DIR/recording-$round.wav" "$out"; then
    echo "PASS: each chunk heard whole; silence only to start the short one"
    exit 0
  fi
  if ! player_starved "$out"; then
    echo "FAIL: in round $round, and the player was not starved" >&2
    exit 1
  fi
  [ "$round" -lt $rounds ] && echo "round $round failed while the player was starved; played again"
done
echo "FAIL: in every one of $rounds rounds" >&2
exit 1
