#!/usr/bin/env bash
# What the service's own start keeps off its main queue, as its log tells it:
# the main thread loads no module in the start, nor is one asked for there
# (its parts load theirs in the background beforehand), and the tray's glyphs
# (the icon and its marks, first shown as a reply starts playing) are read
# on another thread ahead. A returning user's start on an X server, ended
# with SIGTERM.
#
#   start-off-the-main-queue.sh <murla>   (inside tests/scratch-env and with-x11.sh)
set -u
murla=${1:?usage: start-off-the-main-queue.sh <murla>}
log="$XDG_STATE_HOME/Murla/murla.ndjson"
pid=''
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null && wait "$pid" 2>/dev/null' EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && tail -n 20 "$log" >&2; exit 1; }
# Two minutes by the clock at the most: the safety net, on a loaded machine.
wait_for() { local end=$((SECONDS + 120)); until eval "$1"; do [ $SECONDS -lt $end ] || return 1; sleep 0.05; done; }
# The value at `path` (dotted) in the log's last line with message `msg`;
# nothing when there is no such line.
logged() {
  python3 - "$log" "$1" "$2" <<'PY'
import json, sys
path, msg, field = sys.argv[1:4]
found = None
try:
    for line in open(path, encoding="utf-8", errors="replace"):
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        if entry.get("msg") == msg:
            found = entry
except OSError:
    pass
if found is None:
    sys.exit(1)
for key in field.split("."):
    found = found.get(key) if isinstance(found, dict) else None
print(json.dumps(found))
PY
}

mkdir -p "$XDG_CONFIG_HOME/Murla"
echo '{"murla.firstRun.welcomeShown.v1": true}' >"$XDG_CONFIG_HOME/Murla/defaults.json"
TTS_DISABLE_CTL=1 "$murla" --service --socket "$HOME/.claude/tts/service.sock" >"$TMPDIR/murla.out" 2>&1 &
pid=$!

wait_for 'logged "service started" result >/dev/null' || fail "the service never said its start was done"
loaded=$(logged "service started" result.loadedOnTheMainThread)
asked=$(logged "service started" result.askedForOnTheMainQueue)
[ "$loaded" = "[]" ] || fail "the service's main thread loaded modules in its start: $loaded"
[ "$asked" = "[]" ] || fail "modules were asked for on the service's main queue in its start: $asked"
[ "$(logged "service started" result.mainThreadLoadsModules)" = false ] || fail "the start says its main thread loads modules"
echo "ok   the main thread loaded no module in the start, and none was asked for there"

wait_for 'logged "tray glyphs read ahead" result >/dev/null' || fail "the tray's glyphs were never read ahead"
pictures=$(logged "tray glyphs read ahead" result.pictures)
[ "${pictures:-0}" -gt 0 ] 2>/dev/null || fail "the read ahead read no picture ($pictures)"
echo "ok   the tray's glyphs are read ahead at the start ($pictures pictures)"

kill -TERM "$pid"
wait "$pid"
status=$?
pid=''
[ $status -eq 0 ] || fail "the service exited $status after SIGTERM"
echo "ok   the service ended on SIGTERM"

# Nor later, up to its end: a module asked for on the main queue is said
# once, as that module "unavailable".
late=$(grep -F 'asked for on the main queue' "$log")
[ -z "$late" ] || fail "a module was asked for on the main queue after the start: $late"
echo "ok   no module was asked for on the main queue after the start"
