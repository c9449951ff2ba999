#!/usr/bin/env bash
# with-session-bus.sh -- COMMAND [ARGS ...]
# Runs COMMAND with a private session bus (a dbus-daemon of its own, in
# DBUS_SESSION_BUS_ADDRESS; BENCH_BUS is set), as the service has one. The
# bus is ended with the command, also when the command fails or this script
# is interrupted. Exit status: COMMAND's; 77 without dbus-daemon.
set -u
[ "${1:-}" = "--" ] && shift
command -v dbus-daemon >/dev/null || { echo "SKIP: dbus-daemon not installed" >&2; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/murla-bus.XXXXXX")
bus_pid=
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" --print-address=3 3>"$dir/address" &
bus_pid=$!
for _ in $(seq 1 200); do
  [ -s "$dir/address" ] && break
  kill -0 "$bus_pid" 2>/dev/null || { echo "the session bus did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$dir/address" ] || { echo "the session bus did not start" >&2; exit 1; }
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/address")
export DBUS_SESSION_BUS_ADDRESS BENCH_BUS=1
"$@"
