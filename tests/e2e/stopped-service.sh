#!/usr/bin/env bash
# A service that stops taking its socket's connections (kill -STOP, as a
# debugger or a frozen desktop leaves it): every launch that hands something
# over, and `murla --quit`, ends with status 1 once its bound has passed,
# naming the service by its pid and what was not done; first with room left
# in the socket's backlog (the line written, never read), then with the
# backlog full (the connect itself never completes). A launch that waits
# there ends on SIGTERM. Continued, the service serves again and quits.
# Every process started is continued and ended, also when a check fails.
#
#   stopped-service.sh <murla>      (inside tests/scratch-env)
set -u
murla=$1
tts="$HOME/.claude/tts"
sock="$tts/service.sock"
log="$XDG_STATE_HOME/Murla/murla.ndjson"
out="$TMPDIR/stopped-service"
mkdir -p "$out"
pid='' filler='' launches=()
cleanup() {
  [ -n "$pid" ] && { kill -CONT "$pid" 2>/dev/null; kill -9 "$pid" 2>/dev/null; }
  [ -n "$filler" ] && kill -9 "$filler" 2>/dev/null
  for p in "${launches[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && tail -n 15 "$log" >&2; exit 1; }
# Polls for up to a minute, returning once the condition holds.
wait_for() { for _ in $(seq 1 1200); do eval "$1" && return 0; sleep 0.05; done; return 1; }
alive() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
# Whether process $1 holds a socket (it is past its start, at its hand-off).
holds_socket() { ls -l "/proc/$1/fd" 2>/dev/null | grep -q 'socket:'; }

# A session for the link to name.
mkdir -p "$HOME/.claude/projects/-work-q"
printf '%s\n' '{"type":"user","cwd":"/work/q","message":{"role":"user","content":"hi"}}' \
  >"$HOME/.claude/projects/-work-q/linked.jsonl"

# In a session of its own: stopped inside this script's process group, it
# would be sent SIGHUP and SIGCONT by the kernel whenever a launch's exit left
# that group orphaned (as it is when the test runner starts scripts in
# another session), and would quit in the middle of the test.
setsid "$murla" &
pid=$!
wait_for '[ -S "$sock" ] && grep -q "\"msg\":\"murla up\"" "$log" 2>/dev/null' || fail "the service did not start"
kill -STOP "$pid"
wait_for '[ "$(awk "{print \$3}" /proc/'"$pid"'/stat)" = T ]' || fail "the service did not stop"

# Each launch in the background, its standard error kept.
declare -A launched
launch() {
  local name=$1
  shift
  "$murla" "$@" 2>"$out/$name.err" &
  launched[$name]=$!
  launches+=($!)
}
# How launch $1 ended (its exit status; 128 + the signal that ended it), once
# it has; 255 after a minute.
ended() {
  wait_for "! alive ${launched[$1]}" || return 255
  wait "${launched[$1]}"
}
# Every launch of a round: exit 1, and the line naming the service and what
# was not done.
expect_unanswered() {
  local name=$1 rest=$2 status
  ended "$name"
  status=$?
  [ $status = 1 ] || fail "$name: exit status $status (255: still waiting after a minute): $(cat "$out/$name.err")"
  local want="murla: the running service (pid $pid) did not answer on '$sock' within 10 s; $rest"
  [ "$(cat "$out/$name.err")" = "$want" ] || fail "$name said: $(cat "$out/$name.err") (wanted: $want)"
}

# Room in the backlog: each launch connects and writes its line, and the
# service never reads it.
launch bare
launch link "tts://session/linked"
launch settings --settings
launch quit --quit
expect_unanswered bare "not opened: the search window"
expect_unanswered link "not opened: 'tts://session/linked'"
expect_unanswered settings "not opened: the settings window"
expect_unanswered quit "it has not quit"
echo "room in the backlog: four launches ended with status 1, each naming pid $pid"

# The backlog full: connections are held until one is refused for want of
# room.
python3 - "$sock" "$out/filled" <<'PY' &
import socket, sys, time
held = []
while True:
    s = socket.socket(socket.AF_UNIX)
    s.setblocking(False)
    try:
        s.connect(sys.argv[1])
    except BlockingIOError:
        break
    held.append(s)
    if len(held) > 4096:
        sys.exit("the backlog never filled")
open(sys.argv[2], "w").write(str(len(held)))
time.sleep(600)
PY
filler=$!
wait_for "[ -s '$out/filled' ]" || fail "the backlog was not filled"
launch full-bare
launch full-quit --quit
# A launch that waits in its connect ends at once on SIGTERM.
launch term
wait_for "holds_socket ${launched[term]}" || fail "the SIGTERM launch never reached the socket"
kill -TERM "${launched[term]}"
ended term
status=$?
[ $status = 143 ] || fail "the launch sent SIGTERM exited $status, not by the signal: $(cat "$out/term.err")"
expect_unanswered full-bare "not opened: the search window"
expect_unanswered full-quit "it has not quit"
echo "backlog full ($(cat "$out/filled") held): the connects ended with status 1, naming pid $pid; SIGTERM ended a waiting launch"

# Continued, the service serves again: what was queued is read, and a quit
# ends it (the one queued earlier, or this one).
kill -9 "$filler"
filler=''
kill -CONT "$pid"
timeout -s KILL 120 "$murla" --quit 2>"$out/last.err"
status=$?
[ $status -eq 0 ] || fail "--quit to the continued service exited $status: $(cat "$out/last.err")"
wait_for "! alive $pid" || fail "the continued service did not quit"
wait "$pid"
status=$?
pid=''
[ $status -eq 0 ] || fail "the continued service exited $status"
[ ! -e "$sock" ] || fail "the socket was left behind"
echo "continued: the service quit with status 0"
