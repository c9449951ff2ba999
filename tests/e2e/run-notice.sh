#!/usr/bin/env bash
# run-notice.sh REPO MURLA
# ./run.sh's last step, scripts/start-service.sh, in a scratch home with the
# built program standing in for the installed one: the service it starts
# in the foreground takes the script's process, the notice that it is up is
# printed (naming murla and tts in full, as the prefix is not on the PATH),
# and none of the script's own processes (the notice's loop, or
# what is left of it) is a child of the service, which would never reap it.
set -u
repo=$1
murla=$(readlink -f "$2")
prefix="$HOME/prefix"
out="$HOME/start-service.out"
pid=''
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null' EXIT
fail() { echo "$*" >&2; cat "$out" >&2; exit 1; }
# A minute by the clock at the most (on a loaded machine each try is slow).
wait_for() { local end=$((SECONDS + 60)); until eval "$1"; do [ $SECONDS -lt $end ] || return 1; sleep 0.05; done; }

mkdir -p "$prefix/bin"
ln -s "$murla" "$prefix/bin/murla"
"$repo/scripts/start-service.sh" "$prefix" >"$out" 2>&1 &
pid=$!
wait_for 'grep -q "Murla is up (pid $pid)" "$out" || ! kill -0 "$pid" 2>/dev/null'
grep -q "Murla is up (pid $pid)" "$out" || fail "no notice that the service is up"
[ "$(cat "/proc/$pid/comm")" = murla ] || fail "the service does not hold the script's process"
# The prefix's bin folder is not on this PATH: the notice names both
# commands a user types (the README's tts among them) by their full paths.
case ":$PATH:" in *":$prefix/bin:"*) fail "the scratch PATH holds the prefix" ;; esac
wait_for 'grep -q "to ~/.profile" "$out"' || fail "no note that the prefix is not on the PATH"
grep -q "type ~/prefix/bin/murla and ~/prefix/bin/tts in full" "$out" || fail "the note does not name murla and tts in full"

# The children of the service, as "pid state name" lines: read by one
# program (a reader per process of a busy machine took minutes).
children() { ps --ppid "$pid" -o pid=,state=,comm= 2>/dev/null; }
# The script's processes are named after it (or the shell), and stay
# children from the moment the program took the script's process.
script_children=$(children | awk '$3 ~ /^(start-service|bash|sh)/')
[ -z "$script_children" ] || fail "the service has the script's processes as its children:
$script_children"

"$murla" --quit >/dev/null 2>&1 || fail "--quit failed"
wait "$pid"
status=$?
pid=''
[ "$status" -eq 0 ] || fail "the service ended with status $status"
