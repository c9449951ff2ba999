# Sourced by the tray and chord scripts: starts the service given as $1 on
# the X server of with-x11.sh, without a session bus, its output in $out,
# and ends it by its pid on exit. within CMD... runs CMD until it succeeds,
# for at most a minute (the safety net on a loaded machine; CMD's success is
# the sign); fail MESSAGE reports with the service's output.
unset DBUS_SESSION_BUS_ADDRESS
out=$(mktemp "${TMPDIR:-/tmp}/murla-x11-service.XXXXXX")
TTS_DISABLE_CTL=1 "$1" >"$out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$out"' EXIT

within() {
  local end=$((SECONDS + 60))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

fail() {
  echo "FAIL $1" >&2
  tail -n 20 "$out" >&2
  exit 1
}
