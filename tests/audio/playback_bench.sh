#!/usr/bin/env bash
# Playback benchmark: start latency and the gap between queued chunks, on the
# silent output and on the sound output (libpulse) into a private PulseAudio null sink
# (started here), whose monitor is recorded to measure the audible gaps.
#
#   playback_bench.sh <path to murla-play-queue> [runs]
#
# Prints medians over the runs beside their goals; exits 1 when a median
# misses its goal (or a run fails), 77 when sox is missing.
#   cold start        from the moment this script starts the player process
#                     to its first chunk playing (loading the libraries, the
#                     application, the queue and the first stream included),
#                     and the part of it before main(); no goal is set for it
#   queued start      from one chunk's end to the next one playing
#   scheduled-start gap
#                     how long after its scheduled start (the previous
#                     chunk's start plus its length) a chunk starts playing
#   audible gap       (null sink) the silence heard at each seam between
#                     chunks in the recording, to the sample: a seamless join
#                     reads as one sample, 0.04 ms at 24 kHz
set -u

# Goals, asked for with the audio queue: starting a queued chunk under 20 ms,
# and the silence between two queued chunks under 30 ms.
START_GOAL_MS=20
GAP_GOAL_MS=30

player=${1:?usage: playback_bench.sh <murla-play-queue> [runs]}
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
command -v sox >/dev/null || { echo "sox is needed" >&2; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/murla-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

hzs=(300 450 600 750 900 1050 1200 1350)
tones=(); wavs=()
for hz in "${hzs[@]}"; do
  sox -n -r 24000 -c 1 -b 16 "$work/c$hz.wav" synth 0.4 sine "$hz" vol 0.5
  wavs+=("$work/c$hz.wav"); tones+=("0.4,$hz")
done

missed=0
# check <label> <goal ms, or - for none> <values...>: prints the median
# beside the goal.
check() {
  local label=$1 goal=$2; shift 2
  python3 - "$label" "$goal" "$@" <<'PY' || missed=$((missed + 1))
import statistics, sys
label, goal, values = sys.argv[1], sys.argv[2], [float(v) for v in sys.argv[3:]]
if not values:
    print("  %-44s        n/a       MISSED (no value)" % label)
    sys.exit(1)
m = statistics.median(values)
if goal == "-":
    print("  %-44s %10.3f ms" % (label, m))
    sys.exit(0)
met = m < float(goal)
print("  %-44s %10.3f ms    goal: under %s ms   %s" % (label, m, goal, "ok" if met else "MISSED"))
sys.exit(0 if met else 1)
PY
}
# field <player output> <key>: the key of the summary line.
field() { python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readlines()[-1])[sys.argv[2]])' "$1" "$2"; }
# run_player <output file> [player options]: starts the player, telling it
# the wall-clock moment it was started.
run_player() {
  local out=$1; shift
  "$player" --spawned-at "$EPOCHREALTIME" "$@" "${wavs[@]}" > "$out"
}

echo "== silent output ($runs runs of ${#wavs[@]} chunks)"
cold=(); loading=(); handoff=(); gap=()
for _ in $(seq "$runs"); do
  run_player "$work/out" --silent || exit 1
  cold+=("$(field "$work/out" coldStartMs)")
  loading+=("$(field "$work/out" beforeMainMs)")
  handoff+=("$(field "$work/out" medianStartLatencyMs)")
  gap+=("$(field "$work/out" medianScheduleGapMs)")
done
check "cold start (process start -> first playing)" - "${cold[@]}"
check "  of it before main()" - "${loading[@]}"
check "queued start (end -> next playing)" "$START_GOAL_MS" "${handoff[@]}"
check "scheduled-start gap" "$GAP_GOAL_MS" "${gap[@]}"

(
  source "$here/pulse-env.sh"
  missed=0  # this part's own count: its exit status
  echo "== the sound output (libpulse) into a PulseAudio null sink ($runs runs of ${#wavs[@]} chunks)"
  cold=(); loading=(); handoff=(); gap=(); heard=()
  for i in $(seq "$runs"); do
    rec="$work/rec$i.wav"
    parec -d nullsink.monitor --latency-msec=10 --rate=24000 --channels=1 --format=s16le --file-format=wav "$rec" &
    REC_PID=$!
    sleep 0.4
    run_player "$work/out" || exit 1
    sleep 1  # the recorder's last block arrives late
    kill "$REC_PID"; wait "$REC_PID" 2>/dev/null; REC_PID=
    cold+=("$(field "$work/out" coldStartMs)")
    loading+=("$(field "$work/out" beforeMainMs)")
    handoff+=("$(field "$work/out" medianStartLatencyMs)")
    gap+=("$(field "$work/out" medianScheduleGapMs)")
    python3 "$here/analyze_recording.py" "$rec" "${tones[@]}" > "$work/a.json"
    heard+=("$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["maxGapMs"])' "$work/a.json")")
    python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); print("  run: %d tones heard, ok=%s, gaps %s ms" % (len(a["tones"]), a["ok"], a["gapsMs"]))' "$work/a.json"
  done
  check "cold start (process start -> first playing)" - "${cold[@]}"
  check "  of it before main()" - "${loading[@]}"
  check "queued start (end -> next playing)" "$START_GOAL_MS" "${handoff[@]}"
  check "scheduled-start gap" "$GAP_GOAL_MS" "${gap[@]}"
  check "largest audible gap of a run" "$GAP_GOAL_MS" "${heard[@]}"
  exit "$missed"
)
sink=$?
if [ $sink -eq 77 ]; then
  echo "  (null sink skipped: PulseAudio is not installed)"
else
  missed=$((missed + sink))
fi
if [ $missed -eq 0 ]; then echo "goals: all met"; else echo "goals: $missed MISSED"; fi
[ $missed -eq 0 ]
