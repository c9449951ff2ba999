#!/usr/bin/env bash
# socket-path-taken.sh MURLA
# The control socket cannot be bound where something else stands at its
# path, or where its folder is missing: the service's start ends with status
# 1 and says why, on standard error and in the log, and leaves what stands
# there as it is. Both the default socket (a bare launch) and one given
# with --socket.
set -u
murla=$1
log="$XDG_STATE_HOME/Murla/murla.ndjson"
tts="$HOME/.claude/tts"
err="$HOME/err"
pid=''
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null' EXIT
fail() { echo "$*" >&2; cat "$err" >&2; exit 1; }
mkdir -p "$tts"

# start NAME PATH CAUSE -- ARGS...: the launch ends with status 1, its
# standard error holds the line naming PATH and CAUSE, and the log's line
# says the same cause.
start() {
  local name=$1 path=$2 cause=$3
  shift 4
  rm -f "$log"
  "$murla" "$@" 2>"$err" &
  pid=$!
  # A hang guard of a minute; the start fails at once.
  for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "$name: the start did not end"
  wait "$pid"
  local status=$?
  pid=''
  [ "$status" -eq 1 ] || fail "$name: exit status $status"
  grep -qxF "ipc: bind/listen failed for $path: $cause" "$err" || fail "$name: standard error does not say why"
  python3 - "$log" "$path" "$cause" <<'PY' || fail "$name: the log does not say why"
import json, sys
log, path, cause = sys.argv[1:]
lines = [json.loads(l) for l in open(log) if '"ipc bind/listen failed"' in l]
assert [(l["input"]["socketPath"], l["cause"]) for l in lines] == [(path, cause)], lines
PY
}

taken="stands at the socket's path and is left as it is: move it away or choose another path"
printf 'keep' >"$tts/service.sock"
start "bare launch, a regular file" "$tts/service.sock" "a regular file $taken" --
[ "$(cat "$tts/service.sock")" = keep ] || fail "the regular file at the socket's path was touched"
start "service, a regular file" "$tts/service.sock" "a regular file $taken" -- --service --socket "$tts/service.sock"
[ "$(cat "$tts/service.sock")" = keep ] || fail "the regular file at the socket's path was touched"
rm "$tts/service.sock"

mkdir "$HOME/a-folder"
start "service, a folder" "$HOME/a-folder" "a folder $taken" -- --service --socket "$HOME/a-folder"
[ -d "$HOME/a-folder" ] || fail "the folder at the socket's path was touched"

start "service, no folder" "$HOME/no/such/s.sock" "No such file or directory" -- --service --socket "$HOME/no/such/s.sock"
exit 0
