# Sourced by the end-to-end scripts after pulse-env.sh: start_service starts
# the real service on the default socket of the scratch home, its output in
# $PA_DIR/murla.out, and arranges for it and the sound server to be ended on
# exit.
start_service() {
  "$1" --service --socket "$HOME/.claude/tts/service.sock" >"$PA_DIR/murla.out" 2>&1 &
  MURLA_PID=$!
  trap 'kill "$MURLA_PID" 2>/dev/null && wait "$MURLA_PID" 2>/dev/null; pa_cleanup' EXIT
}
