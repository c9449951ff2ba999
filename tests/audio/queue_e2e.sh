#!/usr/bin/env bash
# End-to-end: plays a queue of four WAV chunks through the audio queue and the
# real QAudioSink into a private PulseAudio null sink, records the sink's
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

# Four tones of different pitch and length stand in for speech chunks.
tones=("0.60,440" "0.45,660" "0.80,880" "0.50,1100")
wavs=()
for tone in "${tones[@]}"; do
  secs=${tone%,*}; hz=${tone#*,}
  wav="$PA_DIR/chunk-$hz.wav"
  sox -n -r 24000 -c 1 -b 16 "$wav" synth "$secs" sine "$hz" vol 0.5
  wavs+=("$wav")
done

rec="$PA_DIR/recording.wav"
parec -d nullsink.monitor --latency-msec=10 --rate=24000 --channels=1 --format=s16le --file-format=wav "$rec" &
REC_PID=$!
sleep 0.5

"$player" "${wavs[@]}" > "$PA_DIR/player.out"
status=$?
cat "$PA_DIR/player.out"
sleep 1  # the recorder's last block arrives late
kill "$REC_PID" 2>/dev/null; wait "$REC_PID" 2>/dev/null; REC_PID=
if [ $status -ne 0 ]; then
  echo "FAIL: the player ended with status $status" >&2
  exit 1
fi
grep -q '"backend":"qaudiosink"' "$PA_DIR/player.out" || { echo "FAIL: the sound server was not used" >&2; exit 1; }

python3 "$here/analyze_recording.py" --join-gaps "$rec" "${tones[@]}" > "$PA_DIR/analysis.json"
result=$?
cat "$PA_DIR/analysis.json"
[ $result -eq 0 ] && echo "PASS: four chunks heard in order and whole" || echo "FAIL" >&2
exit $result
