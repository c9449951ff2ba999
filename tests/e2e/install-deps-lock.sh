#!/usr/bin/env bash
# install-deps-lock.sh ROOT
# scripts/install-deps.sh while another program holds the package system's
# lock: it says so once, naming the holder, and waits, then installs what is
# missing; an apt failure of another kind is shown as it is, without
# waiting; a package another run unpacked is waited for, not installed. apt-get,
# dpkg-query and sudo are stand-ins of this test (nothing is installed).
# Run inside tests/scratch-env.
set -u
root=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
bin="$TMPDIR/stand-ins"
mkdir -p "$bin"
# Everything is installed but openbox (asked for in one query, as
# install-deps.sh asks: -W -f FORMAT PACKAGE...). While the file
# $UNPACKED_WHILE exists, desktop-file-utils stands unpacked, not yet set up.
cat >"$bin/dpkg-query" <<'SH'
#!/bin/sh
shift 2
for p in "$@"; do
  if [ "$p" = desktop-file-utils ] && [ -n "${UNPACKED_WHILE:-}" ] && [ -e "$UNPACKED_WHILE" ]; then
    echo "$p install ok unpacked"
  elif [ "$p" != openbox ] || [ -n "${OPENBOX_INSTALLED:-}" ]; then
    echo "$p install ok installed"
  fi
done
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
grep -q 'unattended-upgr, process 4242' "$TMPDIR/err" || fail "the program holding the lock was not named: $(cat "$TMPDIR/err")"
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

# A package that another package run has unpacked but not yet set up (that
# run is a process named dpkg here) is not installed again: the wait for
# that run is said at once, naming it, and nothing is asked of apt-get once
# the run has set the package up.
: >"$APT_LOG"
marker="$TMPDIR/unpacked"
touch "$marker"
cp "$(command -v sleep)" "$bin/dpkg"
"$bin/dpkg" 600 &
run=$!
trap 'kill "$run" 2>/dev/null' EXIT
for _ in $(seq 1 600); do [ "$(cat "/proc/$run/comm" 2>/dev/null)" = dpkg ] && break; sleep 0.05; done
# The other run ends once the wait for it has been said.
: >"$TMPDIR/err"
( for _ in $(seq 1 1200); do grep -q 'waiting for it to finish' "$TMPDIR/err" && break; sleep 0.1; done
  rm -f "$marker"; kill "$run" ) &
PATH="$bin:$PATH" OPENBOX_INSTALLED=1 UNPACKED_WHILE="$marker" "$root/scripts/install-deps.sh" --tests 2>"$TMPDIR/err"; status=$?
wait
[ $status -eq 0 ] || fail "exited $status: $(cat "$TMPDIR/err")"
grep -q "desktop-file-utils is unpacked but not yet set up; another package run (dpkg, process $run) is under way" "$TMPDIR/err" ||
  fail "the wait for the other run was not said, naming it: $(cat "$TMPDIR/err")"
grep -q 'installing' "$TMPDIR/err" && fail "it said it installs a package it does not: $(cat "$TMPDIR/err")"
[ ! -s "$APT_LOG" ] || fail "apt-get was asked for a package the other run set up: $(cat "$APT_LOG")"
echo "ok   a package another run unpacked is waited for, not installed again"
