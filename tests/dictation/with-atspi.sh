#!/usr/bin/env bash
# with-atspi.sh -- COMMAND [ARGS ...]
# Runs COMMAND with an accessibility bus: at-spi-bus-launcher on the session
# bus that the caller provides (dbus-run-session), ended by its pid after.
# Exit status: COMMAND's; 77 (skipped) without at-spi2-core or a session bus.
set -u
[ "${1:-}" = "--" ] && shift
launcher=/usr/libexec/at-spi-bus-launcher
[ -x "$launcher" ] || { echo "SKIP: at-spi-bus-launcher is not installed (Debian package at-spi2-core)" >&2; exit 77; }
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "SKIP: no session bus" >&2; exit 77; }
"$launcher" --launch-immediately &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT
for _ in $(seq 1 100); do
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1 && break
  sleep 0.05
done
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$@"
