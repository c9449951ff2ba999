#!/usr/bin/env bash
# with-keyring.sh -- COMMAND [ARGS ...]
# Runs COMMAND with a throwaway Secret Service: gnome-keyring-daemon, its
# login keyring unlocked with a throwaway password, in the caller's HOME
# (a scratch home under tests/scratch-env), on a private session bus started
# here with dbus-run-session (or on the caller's, when it set
# MURLA_KEYRING_BUS=1 after starting one). The daemon is ended by its pid.
# Exit status: COMMAND's; 77 (skipped) when the programs are not installed.
set -u
[ "${1:-}" = "--" ] && shift
for program in dbus-run-session gnome-keyring-daemon dbus-send; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "SKIP: $program is not installed (scripts/install-deps.sh installs it)" >&2
    exit 77
  fi
done
if [ -z "${MURLA_KEYRING_BUS:-}" ]; then
  MURLA_KEYRING_BUS=1 exec dbus-run-session -- "$0" -- "$@"
fi

printf 'throwaway' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null' EXIT
owned=no
for _ in $(seq 600); do  # up to a minute on a loaded machine
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    owned=yes
    break
  fi
  sleep 0.1
done
[ "$owned" = yes ] || { echo "gnome-keyring-daemon did not come up on the bus" >&2; exit 1; }
"$@"
