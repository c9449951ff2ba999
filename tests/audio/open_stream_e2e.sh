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

judge_in_rounds judge_round "each chunk heard whole; silence only to start the short one"
