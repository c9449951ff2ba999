#!/usr/bin/env bash
# Two real processes: a bare launch becomes the service with its control
# socket; a second bare launch and a tts:// link are handed to it and exit 0
# at once; a link to a session found nowhere ends its launch with status 1
# and hands nothing over; a link with no service running is queued by the
# instance that becomes the service. Then "quit" on the socket ends the
# service within the watchdog, status 0, socket removed. Run inside
# tests/scratch-env.
set -u
murla=$1
log="$XDG_STATE_HOME/Murla/murla.ndjson"
sock="$HOME/.claude/tts/service.sock"
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && tail -n 20 "$log" >&2; [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null; exit 1; }
# Polls for up to a minute: long enough for a loaded machine, and it returns
# as soon as the condition holds.
wait_for() { for _ in $(seq 1 1200); do eval "$1" && return 0; sleep 0.05; done; return 1; }
send() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()+b"\n"); s.close()' "$sock" "$1"; }

# Sessions written moments ago: no index has heard of them. A Codex one is
# named by its own rule ("rollout-<time>-<id>").
session() { mkdir -p "$(dirname "$1")"; printf '%s\n' "$2" >"$1"; }
# Claude Code names the folder of /work/my_app.v2 "-work-my-app-v2", not
# what the working folder would give.
session "$HOME/.claude/projects/-work-my-app-v2/abc.jsonl" '{"type":"user","cwd":"/work/my_app.v2","message":{"role":"user","content":"hi"}}'
session "$HOME/.claude/projects/-work-q/queued.jsonl" '{"type":"user","cwd":"/work/q","message":{"role":"user","content":"hi"}}'
codex_id=0a1b2c3d-0000-4000-8000-00000000c0de
session "$HOME/.codex/sessions/2026/05/02/rollout-2026-05-02T09-00-00-$codex_id.jsonl" \
  '{"type":"session_meta","payload":{"id":"'"$codex_id"'","cwd":"/work/c"}}'

"$murla" &
pid=$!
wait_for '[ -S "$sock" ]' || fail "no socket at $sock"
[ "$(stat -c %a "$sock")" = 600 ] || fail "socket mode $(stat -c %a "$sock")"
[ "$(stat -c %a "$(dirname "$sock")")" = 700 ] || fail "socket folder mode $(stat -c %a "$(dirname "$sock")")"

start=$(date +%s%N)
timeout 60 "$murla"; status=$?
[ $status -eq 0 ] || fail "second bare launch exited $status"
timeout 60 "$murla" "tts://session/abc/message/m1"; status=$?
[ $status -eq 0 ] || fail "link hand-off exited $status"
took=$(( ($(date +%s%N) - start) / 1000000 ))
[ $(grep -c '"msg":"murla up"' "$log") -eq 1 ] || fail "a handing-off launch logged a start line"
wait_for 'grep "\"msg\":\"ipc message\"" "$log" | grep -q "\"cmd\":\"search\""' || fail "search hand-off not received"
wait_for 'grep "\"msg\":\"ipc message\"" "$log" | grep -q "\"cmd\":\"open\""' || fail "link hand-off not received"
# The link reaches the session, found in the projects folder (not derived
# from its working folder, which Claude Code names differently), and
# attaches it.
attached() { grep '"msg":"attach"' "$log" | grep "\"sessionId\":\"$1\"" | grep -q "\"source\":\"$2\".*\"newAttach\":true"; }
wait_for 'attached abc claude-code' || fail "link not routed to an attach"
timeout 60 "$murla" "tts://session/$codex_id"; status=$?
[ $status -eq 0 ] || fail "Codex link hand-off exited $status"
wait_for "attached ${codex_id:0:8} codex" || fail "Codex link not attached as Codex"
out=$(timeout 60 "$murla" "tts://session/nowhere-0000" 2>&1); status=$?
[ $status -eq 1 ] || fail "link to a missing session exited $status"
case "$out" in *"no session 'nowhere-0000'"*) ;; *) fail "no word of the missing session: $out" ;; esac
sleep 0.3
! grep -q 'nowhere-0000' "$log" || fail "a link to a missing session was handed over"
# A crafted link is named on standard error cut short, with the characters
# that would reorder or recolour the terminal line escaped.
long_id=$(head -c 100000 /dev/zero | tr '\0' a)
out=$(timeout 60 "$murla" "tts://session/$long_id" 2>&1); status=$?
[ $status -eq 2 ] || fail "a link with a 100 kB id exited $status"
bytes=$(printf %s "$out" | wc -c)
[ "$bytes" -lt 1000 ] || fail "a link with a 100 kB id was echoed in $bytes bytes"
case "$out" in *"(100014 bytes): "*"(100000 bytes) is not a session id"*) ;; *) fail "the long link was not named by its size: ${out:0:600}" ;; esac
rlo=$(printf '\xe2\x80\xae')
out=$(timeout 60 "$murla" "tts://session/abc${rlo}def" 2>&1); status=$?
[ $status -eq 2 ] || fail "a link with a right-to-left override exited $status"
case "$out" in *"cannot open 'tts://session/abc\u202Edef'"*) ;; *) fail "the override was not escaped: $out" ;; esac
case "$out" in *"$rlo"*) fail "the override reached the terminal raw" ;; esac
out=$(timeout 60 "$murla" "tts://session/abc%E2%80%AEdef" 2>&1); status=$?
[ $status -eq 1 ] || fail "a link to a session id holding an override exited $status"
case "$out" in *"no session 'abc\u202Edef'"*) ;; *) fail "the id's override was not escaped: $out" ;; esac
case "$out" in *"$rlo"*) fail "the id's override reached the terminal raw" ;; esac

# The socket's file removed under the running service: the next state tick
# binds it again and says why.
rm -f "$sock"
wait_for '[ -S "$sock" ]' || fail "socket not bound again after its file was removed"
grep -q '"msg":"ipc socket lost; binding again"' "$log" || fail "the lost socket was not logged"
timeout 60 "$murla"; status=$?
[ $status -eq 0 ] || fail "hand-off after the socket came back exited $status"

# Timed from the moment the line is written (Python's start-up is not the
# service's doing).
start=$(python3 -c 'import socket,sys,time; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); t=time.time_ns(); s.sendall(b"{\"cmd\":\"quit\",\"proto\":1}\n"); s.close(); print(t)' "$sock")
# The watchdog ends a quit that hangs: the process is gone long before a
# minute, however loaded the machine.
wait_for '! kill -0 $pid 2>/dev/null' || fail "quit did not end the service"
wait $pid; status=$?
quit_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ $status -eq 0 ] || fail "quit exited $status"
[ ! -e "$sock" ] || fail "socket left behind after quit"

# No service: the link is kept by the instance that becomes the service.
: >"$log"
"$murla" "tts://session/queued" &
pid=$!
wait_for '[ -S "$sock" ]' || fail "link launch did not become the service"
wait_for 'attached queued claude-code' || fail "queued link not opened"
kill -TERM $pid; wait $pid; status=$?
[ $status -eq 0 ] || fail "SIGTERM exited $status"
[ ! -e "$sock" ] || fail "socket left behind after SIGTERM"
echo "hand-off: two launches handed over in ${took} ms; quit took ${quit_ms} ms"
