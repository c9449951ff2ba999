#!/usr/bin/env bash
# Starts the service, waits for its start line, sends SIGTERM (then, on
# further starts, SIGINT and SIGHUP, as a closed terminal sends) and checks
# the shutdown line and exit status 0. At the first start the temporary files
# that writers of state.json killed mid-write left are removed, and only
# those. Started with hang-ups ignored (nohup), the service outlives SIGHUP.
set -u
murla=$1
log="$XDG_STATE_HOME/Murla/murla.ndjson"
tts="$HOME/.claude/tts"
pid=''
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null' EXIT
wait_for() { for _ in $(seq 1 1200); do eval "$1" && return 0; sleep 0.05; done; return 1; }
alive() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# What writers left: a dead writer's temporary (a process that has ended),
# a live writer's (this script's), and names of other shapes.
mkdir -p "$tts"
sh -c 'exit 0' &
dead=$!
wait $dead
printf 'cut short' >"$tts/state.json.tmp.$dead.0"
printf 'cut short' >"$tts/now-playing.json.tmp.$dead.4"
printf 'in progress' >"$tts/state.json.tmp.$$.1"
printf 'not ours' >"$tts/state.json.tmp.$dead.0.keep"
printf 'not ours' >"$tts/.state.json.$dead.tmp"

for sig in TERM INT HUP; do
  # The socket goes with the process.
  : >"$log" 2>/dev/null || true
  "$murla" --service --socket "$HOME/ctl.sock" --test-arg "two words" &
  pid=$!
  for _ in $(seq 1 1200); do  # up to a minute on a loaded machine
    grep -q '"msg":"murla up"' "$log" 2>/dev/null && break
    sleep 0.05
  done
  up=$(grep '"msg":"murla up"' "$log" | tail -n 1)
  if [ -z "$up" ]; then echo "no start line for SIG$sig run" >&2; kill -9 $pid; exit 1; fi
  python3 - "$up" "$pid" "$murla" <<'PY' || { kill -9 $pid; exit 1; }
import json, sys
line, pid, exe = sys.argv[1], int(sys.argv[2]), sys.argv[3]
o = json.loads(line)
assert o["input"]["pid"] == pid, o
import os
want = [exe, "--service", "--socket", os.environ["HOME"] + "/ctl.sock", "--test-arg", "two words"]
assert o["input"]["argv"] == want, o["input"]["argv"]
assert o["module"] == "main" and o["level"] == 30, o
PY
  if [ "$sig" = TERM ]; then
    wait_for '[ ! -e "$tts/state.json.tmp.$dead.0" ] && [ ! -e "$tts/now-playing.json.tmp.$dead.4" ]' ||
      { echo "a dead writer's temporary file was left at the start" >&2; ls -a "$tts" >&2; kill -9 $pid; exit 1; }
    for keep in "state.json.tmp.$$.1" "state.json.tmp.$dead.0.keep" ".state.json.$dead.tmp"; do
      [ -e "$tts/$keep" ] || { echo "$keep was removed" >&2; kill -9 $pid; exit 1; }
    done
  fi
  kill -s "$sig" $pid
  wait $pid
  status=$?
  pid=''
  if [ $status -ne 0 ]; then echo "exit status $status after SIG$sig" >&2; exit 1; fi
  if [ -e "$HOME/ctl.sock" ]; then echo "socket left behind after SIG$sig" >&2; exit 1; fi
  if ! grep -q "\"msg\":\"murla shutdown\".*" "$log" || ! grep '"msg":"murla shutdown"' "$log" | tail -n 1 | grep -q "\"signal\":\"SIG$sig\""; then
    echo "no shutdown line for SIG$sig" >&2; cat "$log" >&2; exit 1
  fi
done

# Hang-ups ignored by whoever started it (nohup): SIGHUP leaves the service
# running. A command answered after the hang-up shows the main queue has
# turned since; SIGTERM then ends it, and that is its shutdown line.
: >"$log"
(trap '' HUP; exec "$murla" --service --socket "$HOME/ctl.sock") &
pid=$!
wait_for 'grep -q "\"msg\":\"murla up\"" "$log"' || { echo "no start line for the nohup run" >&2; exit 1; }
wait_for '[ -S "$HOME/ctl.sock" ]' || { echo "no socket for the nohup run" >&2; exit 1; }
kill -HUP $pid
for n in 1 2; do
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"{\"cmd\":\"ping\",\"proto\":1}\n"); s.shutdown(socket.SHUT_WR); s.recv(1)' "$HOME/ctl.sock" ||
    { echo "the nohup service did not answer after SIGHUP" >&2; exit 1; }
done
alive $pid || { echo "SIGHUP ended a service started with hang-ups ignored" >&2; exit 1; }
kill -TERM $pid
wait $pid
status=$?
pid=''
[ $status -eq 0 ] || { echo "exit status $status after SIGTERM (nohup run)" >&2; exit 1; }
grep '"msg":"murla shutdown"' "$log" | grep -q '"signal":"SIGTERM"' || { echo "no SIGTERM shutdown line (nohup run)" >&2; exit 1; }
! grep '"msg":"murla shutdown"' "$log" | grep -q '"signal":"SIGHUP"' || { echo "SIGHUP was taken in the nohup run" >&2; exit 1; }
