#!/usr/bin/env bash
# state_lock_interop.sh <form> <murla> <state_stress>
# Drives the state-lock probe of the executable (TTS_STATE_LOCK_INTEROP) the
# way the companion tool's tests do, and the cross-process stress run.
# Forms: hold, bad-command, warning, peer, stress. Run it under tests/scratch-env.
set -u
form=$1 murla=$2 stress=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/interop.XXXXXX")
probe=""
cleanup() { [ -n "$probe" ] && kill "$probe" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

case "$form" in
hold)
  data="$work/state.json"
  echo '{"keep":1}' > "$data"
  # A writer that cannot get the lock gives up without touching the file,
  # and one that waits gets it once the probe lets go, keeping other keys.
  # The give-up is judged only when the writer ended within the hold's
  # length of the probe's launch, so that the hold surely still stood; on a
  # machine too loaded for that the round is held again, longer.
  judged=""
  for hold_ms in 5000 15000 40000; do
    echo '{"keep":1}' > "$data"
    launched=$(date +%s%N)
    TTS_STATE_LOCK_INTEROP="hold:$data:$hold_ms" "$murla" > "$work/out" 2> "$work/err" &
    probe=$!
    for _ in $(seq 1 1200); do grep -q '^LOCK_HELD$' "$work/out" && break; sleep 0.05; done
    grep -q '^LOCK_HELD$' "$work/out" || fail "no LOCK_HELD line"
    [ -f "$data.lock" ] || fail "lock file missing while held"
    [ "$(cat "$data.lock")" = "$probe" ] || fail "lock file does not hold the probe's pid: $(cat "$data.lock")"
    "$stress" update-once "$data" 0.1; rc=$?
    within=$(( ($(date +%s%N) - launched) / 1000000 < hold_ms ))
    if [ "$within" = 1 ]; then
      [ $rc -eq 3 ] || fail "update while held: expected give-up (3), got $rc"
      [ "$(cat "$data")" = '{"keep":1}' ] || fail "state file changed while the lock was held"
      judged=1
    else
      echo "the writer ended after the ${hold_ms} ms hold could have: held again, longer"
    fi
    "$stress" update-once "$data" $(( hold_ms / 1000 + 10 )); rc=$?
    [ $rc -eq 0 ] || fail "update after the hold: expected 0, got $rc"
    wait "$probe"; rc=$?; probe=""
    [ $rc -eq 0 ] || fail "probe exit $rc: $(cat "$work/err")"
    [ -e "$data.lock" ] && fail "lock file left behind"
    grep -q '"keep": 1' "$data" && grep -q '"interop": "done"' "$data" || fail "state file after update: $(cat "$data")"
    [ -n "$judged" ] && break
  done
  [ -n "$judged" ] || fail "the machine never let a writer run within a hold: the give-up was not judged"
  # A hold of 0 ms still announces itself.
  out=$(TTS_STATE_LOCK_INTEROP="hold:$data:0" "$murla") || fail "hold of 0 ms failed"
  [ "$out" = "LOCK_HELD" ] || fail "hold of 0 ms printed '$out'"
  ;;
bad-command)
  d="$work/x/state.json"
  for v in "hold:$d" "hold:$d:" "hold:$d:abc" "hold:$d:-5" "hold:$d:4294967296" "hold:/tmp/a:b:100"; do
    err=$(TTS_STATE_LOCK_INTEROP="$v" "$murla" 2>&1 >/dev/null); rc=$?
    [ $rc -eq 2 ] || fail "'$v': expected exit 2, got $rc"
    [ "$err" = "interop: bad TTS_STATE_LOCK_INTEROP=$v" ] || fail "'$v': stderr '$err'"
  done
  for v in "HOLD:/x:1" "service-state-warn " ""; do
    err=$(TTS_STATE_LOCK_INTEROP="$v" "$murla" 2>&1 >/dev/null); rc=$?
    [ $rc -eq 2 ] || fail "'$v': expected exit 2, got $rc"
    [ "$err" = "interop: unknown TTS_STATE_LOCK_INTEROP=$v" ] || fail "'$v': stderr '$err'"
  done
  [ -e "$work/x" ] && fail "a malformed command touched files"
  ;;
warning)
  state="$HOME/.claude/tts/state.json"
  mkdir -p "$(dirname "$state")"
  printf '%s' '{"sessions":[{"id":"s1"}],"voice":"bf_emma"}' > "$state"
  before=$(cat "$state")
  err=$(TTS_STATE_LOCK_INTEROP=service-state-warn "$murla" 2>&1 >/dev/null); rc=$?
  [ $rc -eq 0 ] || fail "expected exit 0, got $rc"
  [ "$(cat "$state")" = "$before" ] || fail "state file changed: $(cat "$state")"
  [ -e "$state.lock" ] && fail "lock file left behind"
  echo "$err" | grep -q '"msg":"state-lock timeout; skipping write"' || fail "no warning line echoed: $err"
  echo "$err" | grep -q '"timeoutMs":50' || fail "warning without timeoutMs 50: $err"
  echo "$err" | grep -qF "\"path\":\"$state\"" || fail "warning without the state path: $err"
  ;;
peer)
  # Writers of this program and a peer that follows only the lock-file rules
  # (exclusive create, pid inside, rename a whole file, unlink): no update
  # of either side may be lost.
  data="$work/state.json"
  printf '%s' '{"counter":0,"sessions":[{"id":"keep"}]}' > "$data"
  cat > "$work/peer.py" <<'PY'
import json, os, sys, time
path, n = sys.argv[1], int(sys.argv[2])
lock = path + ".lock"
for i in range(n):
    deadline = time.time() + 90  # a loaded machine may keep it waiting long
    while True:
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, str(os.getpid()).encode())
            os.close(fd)
            break
        except FileExistsError:
            if time.time() > deadline:
                sys.exit(3)
            time.sleep(0.005)
    try:
        with open(path) as f:
            obj = json.load(f)
        obj["counter"] = obj.get("counter", 0) + 1
        tmp = path + ".peer.tmp"
        with open(tmp, "w") as f:
            json.dump(obj, f)
        os.rename(tmp, path)
    finally:
        os.unlink(lock)
PY
  pids=()
  for _ in 1 2 3 4; do python3 "$work/peer.py" "$data" 50 & pids+=($!); done
  for _ in 1 2 3 4; do "$stress" worker "$data" 50 & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p" || fail "writer $p failed"; done
  python3 - "$data" <<'PY' || fail "lost updates: $(cat "$data")"
import json, sys
obj = json.load(open(sys.argv[1]))
sys.exit(0 if obj["counter"] == 400 and obj["sessions"] == [{"id": "keep"}] else 1)
PY
  [ -e "$data.lock" ] && fail "lock file left behind"
  ;;
stress)
  "$stress" run "$work" "${STRESS_PROCESSES:-8}" "${STRESS_UPDATES:-100}" || fail "stress run"
  ;;
*)
  echo "unknown form $form" >&2; exit 2 ;;
esac
echo "ok $form"
