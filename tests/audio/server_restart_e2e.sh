#!/usr/bin/env bash
# The sound server restarts in the middle of a message (as `pulseaudio -k`, a
# PipeWire restart or a Bluetooth switch do): the chunk it cut off and the
# chunk that comes while it is away end with their cause in the log, and
# once the server is back the next message is heard, whole and in order.
# The server stays away longer than Qt Multimedia's single retry (3 s), after
# which its connection never came back.
#
#   server_restart_e2e.sh <path to murla-play-queue>
#
# Exit status: 0 pass, 1 fail, 77 skipped (no PulseAudio or sox here).
set -u
player=${1:?usage: server_restart_e2e.sh <murla-play-queue>}
here=$(cd "$(dirname "$0")" && pwd)
command -v sox >/dev/null || { echo "SKIP: sox not installed" >&2; exit 77; }
source "$here/pulse-env.sh"

start_server() {
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --system=no \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=nullsink" \
    --log-target=file:"$PA_DIR/pulse-$1.log" >/dev/null 2>&1 &
  PA_PID=$!
  for _ in $(seq 1 1200); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.05
  done
  pactl set-default-sink nullsink
}
fail() {
  echo "FAIL: $*" >&2
  cat "$PA_DIR/player.out" "$PA_DIR/player.err" >&2 2>/dev/null
  exit 1
}

# The first message: a long chunk the restart cuts off and a short one that
# comes while the server is away. The second message comes once it is back.
make_tones "3.0,440" "0.5,550" "1.0,660" "1.0,880"
"$player" --slack 120 --stall-after 1.5 "${wavs[0]}" "${wavs[1]}" \
  --after-file "$PA_DIR/server-back" "${wavs[2]}" "${wavs[3]}" >"$PA_DIR/player.out" 2>"$PA_DIR/player.err" &
player_pid=$!
# Ended on any way out, with the server (pulse-env's trap).
trap 'kill "$player_pid" 2>/dev/null; wait "$player_pid" 2>/dev/null; pa_cleanup' EXIT

# Waits (while the player runs) for a line matching $2 in file $1.
wait_for_line() {
  for _ in $(seq 1 1200); do
    grep -q "$2" "$1" && return 0
    kill -0 "$player_pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "$2" "$1"
}
wait_for_line "$PA_DIR/player.out" '"chunk":1' || fail "the first chunk never started"
sleep 0.3
# Gone at once: a server's own orderly shutdown can take longer than the
# player's 1.5 s stall limit on a loaded machine, and the chunk then ends as
# stalled (the server stopped taking samples) before its connection drops.
kill -KILL "$PA_PID"
wait "$PA_PID" 2>/dev/null
killed_at=$EPOCHREALTIME

# The short chunk finds no server.
wait_for_line "$PA_DIR/player.err" 'audio open failed' ||
  fail "the chunk that came while the server was away did not fail"
# Back no sooner than 3.5 s after it went.
python3 -c 'import sys, time; time.sleep(max(0.0, 3.5 - (time.time() - float(sys.argv[1]))))' "$killed_at"
start_server 2
rec="$PA_DIR/after-restart.wav"
parec -d nullsink.monitor --latency-msec=10 --rate=24000 --channels=1 --format=s16le --file-format=wav "$rec" &
REC_PID=$!
sleep 0.5
touch "$PA_DIR/server-back"

wait "$player_pid"
sleep 1
kill "$REC_PID" 2>/dev/null; wait "$REC_PID" 2>/dev/null; REC_PID=
cat "$PA_DIR/player.out" "$PA_DIR/player.err"

result=0
for hz in 660 880; do
  grep -q "chunk-$hz.wav" "$PA_DIR/player.out" || { echo "FAIL: the $hz Hz chunk never started" >&2; result=1; }
done
# What failed says what happened: the server, not the file's format.
line=$(grep 'audio open failed' "$PA_DIR/player.err" | head -n 1)
echo "$line" | grep -q 'chunk-550.wav: the sound server cannot be reached' ||
  { echo "FAIL: the cause is not the server: $line" >&2; result=1; }
grep -q 'format' "$PA_DIR/player.err" && { echo "FAIL: a cause names the format" >&2; result=1; }
log="$HOME/.local/state/Murla/murla.ndjson"
grep '"chunk finished"' "$log" | grep -q 'the sound server went away' ||
  { echo "FAIL: the cut-off chunk's end does not say the server went away; the ends logged:" >&2
    grep '"chunk finished"' "$log" >&2; result=1; }

# The second message, heard after the restart: each tone for at least half
# its length, 660 Hz before 880 Hz (the strength of each, per 50 ms).
python3 - "$rec" <<'PY' || result=1
import array, math, sys, wave
with wave.open(sys.argv[1], "rb") as w:
    rate = w.getframerate()
    data = array.array("h", w.readframes(w.getnframes()))
def strength(block, hz):
    k = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for x in block:
        s1, s2 = x + k * s1 - s2, s1
    return math.sqrt(max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / len(block)
step = rate // 20
heard = []  # the tone of each 50 ms that holds one
for i in range(0, len(data) - step, step):
    block = data[i:i + step]
    power = {hz: strength(block, hz) for hz in (660, 880)}
    top = max(power, key=power.get)
    if power[top] > 2000:
        heard.append(top)
seconds = {hz: heard.count(hz) / 20 for hz in (660, 880)}
first = {hz: heard.index(hz) for hz in (660, 880) if hz in heard}
print("heard after the restart: %s" % seconds)
if min(seconds.values()) < 0.5 or first.get(660, 1e9) > first.get(880, -1):
    print("FAIL: after the restart, the next message was not heard (660 then 880 Hz)", file=sys.stderr)
    sys.exit(1)
PY
[ $result -eq 0 ] && echo "PASS: the next message was heard after the sound server restarted"
exit $result
