# Sourced by the audio tests: starts a private PulseAudio server with a null
# sink ("nullsink") in a fresh runtime folder and arranges for it to be ended
# on exit. Exits 77 (skipped) when PulseAudio is not installed.
# Sets PULSE_RUNTIME_DIR-based XDG_RUNTIME_DIR, PA_PID and PA_DIR.

if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null || ! command -v parec >/dev/null; then
  echo "SKIP: pulseaudio, pactl or parec not installed" >&2
  exit 77
fi

PA_DIR=$(mktemp -d "${TMPDIR:-/tmp}/murla-pulse.XXXXXX")
chmod 700 "$PA_DIR"
mkdir -p "$PA_DIR/home" "$PA_DIR/run"
chmod 700 "$PA_DIR/run"
export XDG_RUNTIME_DIR="$PA_DIR/run"
export HOME="$PA_DIR/home"
unset PULSE_SERVER DBUS_SESSION_BUS_ADDRESS

pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --system=no \
  --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=nullsink" \
  --log-target=file:"$PA_DIR/pulse.log" >/dev/null 2>&1 &
PA_PID=$!

pa_cleanup() {
  [ -n "${REC_PID:-}" ] && kill "$REC_PID" 2>/dev/null && wait "$REC_PID" 2>/dev/null
  [ -n "${WATCH_PID:-}" ] && kill "$WATCH_PID" 2>/dev/null && wait "$WATCH_PID" 2>/dev/null
  kill "$PA_PID" 2>/dev/null && wait "$PA_PID" 2>/dev/null
  rm -rf "$PA_DIR"
}
trap pa_cleanup EXIT

# Up to a minute: a loaded machine starts the server slowly, and a server
# that never comes skips the test rather than failing it.
for _ in $(seq 1 1200); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.05
done
if ! pactl info >/dev/null 2>&1; then
  echo "SKIP: the private PulseAudio server did not start (see its log below)" >&2
  cat "$PA_DIR/pulse.log" >&2 2>/dev/null
  exit 77
fi
pactl set-default-sink nullsink


# play_recorded <recording.wav> <player.out> <player> [args...]: runs the
# queue player with its output in <player.out> while the null sink's monitor
# is recorded into <recording.wav> (from half a second before it starts to a
# second after it ends, as the recorder's last block arrives late); prints
# the output and fails unless the player succeeded through the sound server.
play_recorded() {
  local rec=$1 out=$2 status
  shift 2
  parec -d nullsink.monitor --latency-msec=10 --rate=24000 --channels=1 --format=s16le --file-format=wav "$rec" &
  REC_PID=$!
  sleep 0.5
  "$@" > "$out"
  status=$?
  cat "$out"
  sleep 1
  kill "$REC_PID" 2>/dev/null; wait "$REC_PID" 2>/dev/null; REC_PID=
  if [ $status -ne 0 ]; then
    echo "FAIL: the player ended with status $status" >&2
    return 1
  fi
  grep -q '"backend":"pulse"' "$out" || { echo "FAIL: the sound server was not used" >&2; return 1; }
}

# make_tones <secs,hz>...: one sine WAV per argument in $PA_DIR (24 kHz mono,
# half of full scale), standing in for speech chunks; their paths in `wavs`.
make_tones() {
  local tone secs hz wav
  wavs=()
  for tone in "$@"; do
    secs=${tone%,*}; hz=${tone#*,}
    wav="$PA_DIR/chunk-$hz.wav"
    sox -n -r 24000 -c 1 -b 16 "$wav" synth "$secs" sine "$hz" vol 0.5
    wavs+=("$wav")
  done
}

# judge_in_rounds <judge> <what passed>: real-time sound on a loaded machine.
# Runs `judge RECORDING PLAYER_OUT` (it plays and judges one round with a
# fresh player) up to four rounds: a round whose player says it was starved
# (kept off the processor, so that the sound server ran dry under a tone, or
# a gap came late) is played again. A fault that shows in every round fails,
# and so does one in a round whose player was not starved.
judge_in_rounds() {
  local judge=$1 passed=$2 rounds=4 round out
  for round in $(seq 1 $rounds); do
    echo "round $round of $rounds"
    out="$PA_DIR/player-$round.out"
    if "$judge" "$PA_DIR/recording-$round.wav" "$out"; then
      echo "PASS: $passed"
      return 0
    fi
    if ! player_starved "$out"; then
      echo "FAIL: in round $round, and the player was not starved" >&2
      return 1
    fi
    [ "$round" -lt $rounds ] && echo "round $round failed while the player was starved; played again"
  done
  echo "FAIL: in every one of $rounds rounds" >&2
  return 1
}

# watch_wakes_start <file>, watch_wakes_end: for a player that cannot say
# whether it was starved, a process beside it that wakes every 10 ms and
# keeps in <file> the latest any wake-up came (ms): how long any process of
# the machine could be kept off the processor meanwhile.
watch_wakes_start() {
  python3 - "$1" <<'PY' &
import sys, time
path, worst = sys.argv[1], 0.0
open(path, "w").write("0\n")
while True:
    before = time.monotonic()
    time.sleep(0.01)
    late = (time.monotonic() - before - 0.01) * 1000
    if late > worst:
        worst = late
        open(path, "w").write("%.0f\n" % worst)
PY
  WATCH_PID=$!
}
watch_wakes_end() {
  [ -n "${WATCH_PID:-}" ] && kill "$WATCH_PID" 2>/dev/null && wait "$WATCH_PID" 2>/dev/null
  WATCH_PID=
}
# machine_starved <file>: whether the watch kept in <file> saw a wake-up 50 ms
# late or more; prints its figure.
machine_starved() {
  local late
  late=$(cat "$1" 2>/dev/null || echo 0)
  echo "a process beside woke up to ${late} ms late" >&2
  [ "${late:-0}" -ge 50 ]
}

# player_starved <player.out>: whether the queue player's summary says the
# process was kept off the processor long enough to starve the sound server
# (a 10 ms wake 50 ms late, or a gap's enqueue 100 ms late); prints its
# figures.
player_starved() {
  python3 - "$1" <<'PY'
import json, sys
try:
    summary = json.loads(open(sys.argv[1]).readlines()[-1])
except (OSError, ValueError, IndexError):
    print("the player left no summary", file=sys.stderr)
    sys.exit(1)
wake, gap = summary.get("longestWakeLateMs", 0), summary.get("gapLateMs", 0)
print("the player woke up to %.0f ms late, and a gap came %.0f ms late" % (wake, gap), file=sys.stderr)
sys.exit(0 if wake >= 50 or gap >= 100 else 1)
PY
}
