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

