#!/usr/bin/env bash
# Starts the service, waits for its start line, sends SIGTERM (then, on a
# second start, SIGINT) and checks the shutdown line and exit status 0.
set -u
murla=$1
log="$XDG_STATE_HOME/Murla/murla.ndjson"

for sig in TERM INT; do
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
  kill -s "$sig" $pid
  wait $pid
  status=$?
  if [ $status -ne 0 ]; then echo "exit status $status after SIG$sig" >&2; exit 1; fi
  if [ -e "$HOME/ctl.sock" ]; then echo "socket left behind after SIG$sig" >&2; exit 1; fi
  if ! grep -q "\"msg\":\"murla shutdown\".*" "$log" || ! grep '"msg":"murla shutdown"' "$log" | tail -n 1 | grep -q "\"signal\":\"SIG$sig\""; then
    echo "no shutdown line for SIG$sig" >&2; cat "$log" >&2; exit 1
  fi
done
