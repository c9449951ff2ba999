#!/usr/bin/env bash
# keyring-session.sh UNIT_TESTS
# The key-store tests against a real Secret Service: on a private session bus
# (dbus-run-session) in the caller's scratch HOME, first with no Secret Service
# running (one could be started on demand; the store must not do that), then
# with a throwaway gnome-keyring (tests/with-keyring.sh on the same bus).
# Exit 77 when those programs are not installed.
set -u
tests=$1
here=$(cd "$(dirname "$0")" && pwd)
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
# The locked-collection group last: it locks the keyring's default collection.
MURLA_KEYRING_BUS=1 "$here/../with-keyring.sh" -- \
  sh -c '"$1" --gtest_filter="KeyStoreKeyring*" && "$1" --gtest_filter="KeyStoreLocked*"' sh "$tests"
