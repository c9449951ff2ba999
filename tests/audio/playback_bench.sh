#!/usr/bin/env bash
# Playback benchmark: start latency and the gap between queued chunks, on the
# silent output and on the real QAudioSink into a private PulseAudio null sink
# (started here), whose monitor is recorded to measure the audible gaps.
#
#   playback_bench.sh <path to murla-play-queue> [runs]
#
# Prints medians over the runs. Start latency is measured in process: from
# enqueue to the first chunk playing, and from one chunk's end to the next
# one playing. On the silent output the gap is the wall-clock distance
# between one chunk's end and the next one's start; on the sink it is the
# silence heard between chunks in the recording.
set -u
player=${1:?usage: playback_bench.sh <murla-play-queue> [runs]}
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
command -v sox >/dev/null || { echo "sox is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/murla-bench.XXXXXX")

hzs=(300 450 600 750 900 1050 1200 1350)
tones=(); wavs=()
for hz in "${hzs[@]}"; do
  sox -n -r 24000 -c 1 -b 16 "$work/c$hz.wav" synth 0.4 sine "$hz" vol 0.5
  wavs+=("$work/c$hz.wav"); tones+=("0.4,$hz")
done

median() { python3 -c 'import sys,statistics; v=[float(x) for x in sys.argv[1:]]; print("%.2f" % statistics.median(v) if v else "n/a")' "$@"; }
field() { python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readlines()[-1])[sys.argv[2]])' "$1" "$2"; }

echo "== silent output ($runs runs of ${#wavs[@]} chunks)"
first=(); handoff=(); gap=()
for _ in $(seq "$runs"); do
  "$player" --silent "${wavs[@]}" > "$work/out" || exit 1
  first+=("$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["startLatencyMs"])' "$work/out")")
  handoff+=("$(field "$work/out" medianStartLatencyMs)")
  gap+=("$(field "$work/out" medianScheduleGapMs)")
done
echo "first chunk start (enqueue -> playing): median $(median "${first[@]}") ms"
echo "queued chunk start (end -> next playing): median $(median "${handoff[@]}") ms"
echo "gap between chunks: median $(median "${gap[@]}") ms"

(
  source "$here/pulse-env.sh"
  echo "== qaudiosink into a PulseAudio null sink ($runs runs of ${#wavs[@]} chunks)"
  first=(); handoff=(); gaps=()
  for i in $(seq "$runs"); do
    rec="$work/rec$i.wav"
    parec -d nullsink.monitor --latency-msec=10 --rate=24000 --channels=1 --format=s16le --file-format=wav "$rec" &
    REC_PID=$!
    sleep 0.4
    "$player" "${wavs[@]}" > "$work/out" || exit 1
    sleep 1  # the recorder's last block arrives late
    kill "$REC_PID"; wait "$REC_PID" 2>/dev/null; REC_PID=
    first+=("$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["startLatencyMs"])' "$work/out")")
    handoff+=("$(field "$work/out" medianStartLatencyMs)")
    python3 "$here/analyze_recording.py" "$rec" "${tones[@]}" > "$work/a.json"
    gaps+=("$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["maxGapMs"])' "$work/a.json")")
    python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); print("  run: %d tones heard, ok=%s, max gap %.2f ms" % (len(a["tones"]), a["ok"], a["maxGapMs"]))' "$work/a.json"
  done
  echo "first chunk start (enqueue -> playing): median $(median "${first[@]}") ms"
  echo "queued chunk start (end -> next playing): median $(median "${handoff[@]}") ms"
  echo "largest audible gap between chunks: median $(median "${gaps[@]}") ms"
)
rm -rf "$work"
