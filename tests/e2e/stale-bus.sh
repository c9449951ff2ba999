#!/usr/bin/env bash
# A bus address left behind by a login that has ended, as tmux or an ssh
# shell hands it on: the address names a socket file nobody listens on. The
# real service runs on an X server with it, the dictation key puts the pill
# near the cursor (which asks for the text caret over AT-SPI), and then an
# attached Claude Code session is narrated. Checks: the service stays up,
# says once in its log that the bus cannot be reached, and each answer is
# heard.
#
#   stale-bus.sh <murla> session         a stale DBUS_SESSION_BUS_ADDRESS
#   stale-bus.sh <murla> accessibility   a stale AT_SPI_BUS_ADDRESS beside a
#                                        live session bus (run it under
#                                        dbus-run-session)
#   stale-bus.sh <murla> silent          a session bus that takes connections
#                                        and never answers (its daemon
#                                        stopped); run it under with-x11.sh
#                                        --trayer: besides the above, the
#                                        control socket answers within 10 s
#                                        and the tray icon docks in its X11
#                                        form
# Run inside scratch-env and with-x11.sh. Exit status: 0 pass, 1 fail, 77
# skipped (no PulseAudio, sox, espeak-ng or xkbcomp).
set -u
murla=${1:?usage: stale-bus.sh <murla> session|accessibility|silent}
which=${2:?usage: stale-bus.sh <murla> session|accessibility|silent}
here=$(cd "$(dirname "$0")" && pwd)
for tool in espeak-ng python3 xkbcomp; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed" >&2; exit 77; }
done
[ -n "${DISPLAY:-}" ] || { echo "FAIL: no X server (run under with-x11.sh)" >&2; exit 1; }
bus=${DBUS_SESSION_BUS_ADDRESS:-}
source "$here/../audio/pulse-env.sh"
source "$here/service-start.sh"

# The socket a bus daemon that has gone leaves behind: bound, never listened on.
dead="$PA_DIR/dead-bus"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$dead"
case "$which" in
  session)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dead"
    label="session bus" ;;
  accessibility)
    [ -n "$bus" ] || { echo "FAIL: no session bus (run under dbus-run-session)" >&2; exit 1; }
    export DBUS_SESSION_BUS_ADDRESS="$bus" AT_SPI_BUS_ADDRESS="unix:path=$dead"
    label="accessibility bus" ;;
  silent)
    # A bus daemon that is stopped: the kernel takes the connection into the
    # listening socket's backlog, and nothing ever reads or answers it.
    silent="$PA_DIR/silent-bus"
    python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(64)
time.sleep(100000)' "$silent" &
    LISTENER_PID=$!
    for _ in $(seq 1 200); do [ -S "$silent" ] && break; sleep 0.05; done
    [ -S "$silent" ] || { kill "$LISTENER_PID"; echo "FAIL: the silent bus did not start" >&2; exit 1; }
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$silent"
    label="session bus" ;;
  *) echo "usage: stale-bus.sh <murla> session|accessibility|silent" >&2; exit 2 ;;
esac

log="$XDG_STATE_HOME/Murla/murla.ndjson"
export TTS_STANDIN_REQUEST_LOG="$PA_DIR/requests.ndjson"
mkdir -p "$HOME/.claude/tts" "$XDG_CONFIG_HOME/Murla"
printf '%s\n' '{"captions": true, "speed": 1.2}' >"$HOME/.claude/tts/state.json"
# Dictation on F13, a key X11 can report (the default fn key it cannot).
printf '%s\n' '{"tts.dictation.hotkey.v1": "{\"binding\":{\"function\":{\"_0\":105}},\"mode\":\"toggle\"}"}' \
  >"$XDG_CONFIG_HOME/Murla/defaults.json"

rec="$PA_DIR/recording.raw"
parec -d nullsink.monitor --latency-msec=20 --rate=24000 --channels=1 --format=s16le --raw >"$rec" &
REC_PID=$!
python3 "$here/narrate_agent_driver.py" prepare claude-code "$PA_DIR" || exit 1

start_service "$murla"
if [ -n "${LISTENER_PID:-}" ]; then
  # A service stuck on the bus would not act on SIGTERM: it is killed after
  # a grace period.
  end_service() {
    kill "$MURLA_PID" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$MURLA_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$MURLA_PID" 2>/dev/null
    wait "$MURLA_PID" 2>/dev/null
    kill "$LISTENER_PID" 2>/dev/null
    pa_cleanup
  }
  trap end_service EXIT
fi

fail() {
  echo "FAIL: $*" >&2
  tail -n 40 "$log" >&2 2>/dev/null
  tail -n 20 "$PA_DIR/murla.out" >&2
  exit 1
}
wait_for() { for _ in $(seq 1 "${2:-600}"); do eval "$1" && return 0; sleep 0.05; done; return 1; }
alive() { kill -0 "$MURLA_PID" 2>/dev/null; }

wait_for '[ -S "$HOME/.claude/tts/service.sock" ]' || fail "no control socket"
if [ "$which" = silent ]; then
  # The service listens less than 10 s after it came up, although the bus
  # never answers (by the log's own clock: the script may lag on a busy
  # machine), and a command sent then is served.
  took=$(python3 - "$log" <<'PY'
import datetime, json, sys
seen = {}
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        o = json.loads(line)
    except ValueError:
        continue
    if o.get("msg") in ("murla up", "ipc server listening"):
        seen.setdefault(o["msg"], datetime.datetime.fromisoformat(o["time"].replace("Z", "+00:00")))
print(int((seen["ipc server listening"] - seen["murla up"]).total_seconds() * 1000) if len(seen) == 2 else -1)
PY
)
  echo "     the control socket listened $took ms after the service came up"
  [ "$took" -ge 0 ] && [ "$took" -lt 10000 ] || fail "the control socket listened only after $took ms"
  python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"{\"proto\":1,\"cmd\":\"show\",\"requestId\":\"first\"}\n")
s.close()' "$HOME/.claude/tts/service.sock" || fail "the control socket refused a command"
  wait_for "grep -q '\"requestId\":\"first\"' '$log'" 600 || fail "the first command was not served"
  alive || fail "the service ended at its start"
  # The tray takes its X11 form: its icon window docks in trayer.
  if command -v xwininfo >/dev/null; then
    docked() { python3 "$here/tray_docked.py"; }
    wait_for docked 600 || fail "the tray icon did not dock in trayer"
    echo "ok   the tray icon is docked in trayer"
  fi
fi
# The server's F13 key, by its XKB name, pressed and released with XTest.
f13=$(xkbcomp -xkb "$DISPLAY" - 2>/dev/null | sed -n 's/^ *<FK13> *= *\([0-9]*\);.*/\1/p' | head -n 1)
[ -n "$f13" ] || fail "the X server has no F13 key"
press_f13() {
  python3 - "$f13" <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x.XOpenDisplay(None))
for down in (1, 0):
    xtst.XTestFakeKeyEvent(d, int(sys.argv[1]), down, 0)
x.XCloseDisplay(d)
PY
}
# The dictation key, pressed until dictation answers it (its key watch
# starts a little after the socket): the pill is placed near the cursor,
# which starts the caret follower.
for _ in $(seq 1 60); do
  press_f13
  grep -q '"dictation activate"' "$log" 2>/dev/null && break
  alive || break
  sleep 0.5
done
grep -q '"dictation activate"' "$log" || fail "the dictation key was never heard"
alive || fail "the service ended after the dictation key"
wait_for "grep -q '\"$label unavailable\"' '$log'" 600 || fail "no line saying the $label cannot be reached"
press_f13  # ends the recording, if one started
sleep 1
alive || fail "the service ended"

python3 "$here/narrate_agent_driver.py" run claude-code "$PA_DIR" "$murla" || fail "narration did not work"
alive || fail "the service ended while narrating"
lines=$(grep -c '"[a-z]* bus unavailable"' "$log")
[ "$lines" = 1 ] || fail "$lines lines about unreachable buses; expected one"
echo "PASS: the service ran with a stale $label address and narrated"
