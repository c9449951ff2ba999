#!/usr/bin/env bash
# End-to-end: plays a queue of five WAV chunks through the audio queue and the
# sound output (libpulse) into a private PulseAudio null sink, records the sink's
# monitor, and checks that every chunk was heard, in order and whole (nothing
# cut). The silence between chunks is printed; it is a figure, judged by the
# playback benchmark (tests/audio/playback_bench.sh), since a starved sound
# client on a loaded machine leaves gaps without anything being wrong.
#
#   queue_e2e.sh <path to murla-play-queue>
#
# Exit status: 0 pass, 1 fail, 77 skipped (no PulseAudio or sox here).
set -u
player=${1:?usage: queue_e2e.sh <murla-play-queue>}
here=$(cd "$(dirname "$0")" && pwd)
command -v sox >/dev/null || { echo "SKIP: sox not installed" >&2; exit 77; }
source "$here/pulse-env.sh"

# Tones of different pitch and length stand in for speech chunks; the last is
# long enough to start from its head while the rest is still being decoded.
tones=("0.60,440" "0.45,660" "0.80,880" "0.50,1100" "4.60,1320")
make_tones "${tones[@]}"

judge_round() {
  local rec=$1 out=$2
  play_recorded "$rec" "$out" "$player" "${wavs[@]}" || return 1
  python3 "$here/analyze_recording.py" --join-gaps "$rec" "${tones[@]}" > "$PA_DIR/analysis.json"
  local result=$?
  cat "$PA_DIR/analysis.json"
  return $result
}

# A round whose player was starved is played again (judge_in_rounds).
judge_in_rounds judge_round "five chunks heard in order and whole"
