#!/usr/bin/env bash
# install-deps-lock.sh ROOT
# scripts/install-deps.sh while another program holds the package system's
# lock: it says so once and waits, then installs what is missing; an apt
# failure of another kind is shown as it is, without waiting. apt-get,
# dpkg-query and sudo are stand-ins of this test (nothing is installed).
# Run inside tests/scratch-env.
set -u
root=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
bin="$TMPDIR/stand-ins"
mkdir -p "$bin"
# Everything is installed but openbox (asked for in one query, as
# install-deps.sh asks: -W -f FORMAT PACKAGE...).
cat >"$bin/dpkg-query" <<'SH'
#!/bin/sh
shift 3
for p in "$@"; do [ "$p" = openbox ] || echo "$p install ok installed"; done
SH
# The lock is held for the first LOCKED_CALLS calls; FAIL_WITH makes every
# call fail with that line instead. Each call is written to $APT_LOG.
cat >"$bin/apt-get" <<'SH'
#!/bin/sh
echo "$*" >>"$APT_LOG"
if [ -n "${FAIL_WITH:-}" ]; then echo "$FAIL_WITH" >&2; exit 100; fi
calls=$(wc -l <"$APT_LOG")
if [ "$calls" -le "${LOCKED_CALLS:-0}" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (unattended-upgr)" >&2
  echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
  exit 100
fi
SH
printf '#!/bin/sh\nexec "$@"\n' >"$bin/sudo"
chmod +x "$bin"/*

export APT_LOG="$TMPDIR/apt.log" INSTALL_DEPS_RETRY_SECONDS=1
: >"$APT_LOG"
PATH="$bin:$PATH" LOCKED_CALLS=2 "$root/scripts/install-deps.sh" --tests 2>"$TMPDIR/err"; status=$?
[ $status -eq 0 ] || fail "exited $status: $(cat "$TMPDIR/err")"
[ "$(grep -c 'waiting for it to finish' "$TMPDIR/err")" = 1 ] || fail "the wait was not said once: $(cat "$TMPDIR/err")"
grep -q 'Could not get lock' "$TMPDIR/err" && fail "apt's own lock error was shown: $(cat "$TMPDIR/err")"
[ "$(grep -c ' update' "$APT_LOG")" = 3 ] || fail "update was not tried until the lock was free: $(cat "$APT_LOG")"
grep -q 'install .*openbox' "$APT_LOG" || fail "openbox was not installed: $(cat "$APT_LOG")"
echo "ok   a held package lock is waited for, then the missing package installed"

: >"$APT_LOG"
PATH="$bin:$PATH" FAIL_WITH="E: The repository is not signed." "$root/scripts/install-deps.sh" --tests 2>"$TMPDIR/err"; status=$?
[ $status -ne 0 ] || fail "a failed update passed"
grep -q 'The repository is not signed.' "$TMPDIR/err" || fail "apt's error was not shown: $(cat "$TMPDIR/err")"
grep -q 'waiting' "$TMPDIR/err" && fail "waited for a lock nobody held"
[ "$(wc -l <"$APT_LOG")" = 1 ] || fail "a failure that is no lock was tried again: $(cat "$APT_LOG")"
echo "ok   another apt failure is shown at once"
