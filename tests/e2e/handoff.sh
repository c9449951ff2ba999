#!/usr/bin/env bash
# Two real processes: a bare launch becomes the service with its control
# socket; a second bare launch and a tts:// link are handed to it and exit 0
# at once; a link with no service running is queued by the instance that
# becomes the service. Then "quit" on the socket ends the service within the
# watchdog, status 0, socket removed. Run inside tests/scratch-env.
set -u
murla=$1
log="$XDG_STATE_HOME/Murla/murla.ndjson"
sock="$HOME/.claude/tts/service.sock"
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && tail -n 20 "$log" >&2; [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null; exit 1; }
wait_for() { for _ in $(seq 1 200); do eval "$1" && return 0; sleep 0.05; done; return 1; }
send() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()+b"\n"); s.close()' "$sock" "$1"; }

"$murla" &
pid=$!
wait_for '[ -S "$sock" ]' || fail "no socket at $sock"
[ "$(stat -c %a "$sock")" = 600 ] || fail "socket mode $(stat -c %a "$sock")"
[ "$(stat -c %a "$(dirname "$sock")")" = 700 ] || fail "socket folder mode $(stat -c %a "$(dirname "$sock")")"

start=$(date +%s%N)
timeout 5 "$murla"; status=$?
[ $status -eq 0 ] || fail "second bare launch exited $status"
timeout 5 "$murla" "tts://session/abc/message/m1"; status=$?
[ $status -eq 0 ] || fail "link hand-off exited $status"
took=$(( ($(date +%s%N) - start) / 1000000 ))
[ $(grep -c '"msg":"murla up"' "$log") -eq 1 ] || fail "a handing-off launch logged a start line"
wait_for 'grep "\"msg\":\"ipc message\"" "$log" | grep -q "\"cmd\":\"search\""' || fail "search hand-off not received"
wait_for 'grep "\"msg\":\"ipc message\"" "$log" | grep -q "\"cmd\":\"open\""' || fail "link hand-off not received"
# The link reaches the session index and an attach of its session (which
# the index does not know, so the attach is refused for want of a folder).
wait_for 'grep "\"msg\":\"attach: " "$log" | grep -q "\"id\":\"abc\""' || fail "link not routed to an attach"

# Timed from the moment the line is written (Python's start-up is not the
# service's doing).
start=$(python3 -c 'import socket,sys,time; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); t=time.time_ns(); s.sendall(b"{\"cmd\":\"quit\",\"proto\":1}\n"); s.close(); print(t)' "$sock")
wait $pid; status=$?
quit_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ $status -eq 0 ] || fail "quit exited $status"
[ $quit_ms -lt 1500 ] || fail "quit took $quit_ms ms"
[ ! -e "$sock" ] || fail "socket left behind after quit"

# No service: the link is kept by the instance that becomes the service.
: >"$log"
"$murla" "tts://session/queued" &
pid=$!
wait_for '[ -S "$sock" ]' || fail "link launch did not become the service"
wait_for 'grep "\"msg\":\"attach: " "$log" | grep -q "\"id\":\"queued\""' || fail "queued link not opened"
kill -TERM $pid; wait $pid; status=$?
[ $status -eq 0 ] || fail "SIGTERM exited $status"
[ ! -e "$sock" ] || fail "socket left behind after SIGTERM"
echo "hand-off: two launches handed over in ${took} ms; quit took ${quit_ms} ms"
