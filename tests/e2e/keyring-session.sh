#!/usr/bin/env bash
# keyring-session.sh UNIT_TESTS
# The key-store tests against a real Secret Service: on a private session bus
# (dbus-run-session) in the caller's scratch HOME, first with no Secret Service
# running (one could be started on demand; the store must not do that), then
# with gnome-keyring-daemon started and unlocked with a throwaway password,
# and ended by its pid. Exit 77 when those programs are not installed.
set -u
tests=$1
for program in dbus-run-session gnome-keyring-daemon secret-tool dbus-send; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "SKIP: $program is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
if [ -z "${MURLA_KEYRING_SESSION:-}" ]; then
  MURLA_KEYRING_SESSION=1 exec dbus-run-session -- "$0" "$@"
fi

"$tests" --gtest_filter='KeyStoreBusOnly*' || exit 1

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
"$tests" --gtest_filter='KeyStoreKeyring*'
