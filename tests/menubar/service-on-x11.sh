# Sourced by the tray and chord scripts: starts the service given as $1 on
# the X server of with-x11.sh, without a session bus, its output in $out,
# and ends it by its pid on exit. within CMD... runs CMD until it succeeds,
# for at most ten seconds; fail MESSAGE reports with the service's output.
unset DBUS_SESSION_BUS_ADDRESS
out=$(mktemp "${TMPDIR:-/tmp}/murla-x11-service.XXXXXX")
TTS_DISABLE_CTL=1 "$1" >"$out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$out"' EXIT

within() {
  for _ in $(seq 1 100); do "$@" && return 0; sleep 0.1; done
  return 1
}

fail() {
  echo "FAIL $1" >&2
  tail -n 20 "$out" >&2
  exit 1
}
