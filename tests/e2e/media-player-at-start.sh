#!/usr/bin/env bash
# With nothing attached and nothing read yet, the service is the desktop's
# media player from its start: its MPRIS name comes on the session bus, and
# a media key (Play/Pause) reaches it there, pausing narration as the tray
# would ("paused" in state.json). Then --quit ends it.
#
#   media-player-at-start.sh <murla>   (inside tests/scratch-env and dbus-run-session)
set -u
murla=$1
tts="$HOME/.claude/tts"
sock="$tts/service.sock"
log="$XDG_STATE_HOME/Murla/murla.ndjson"
pid=''
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null' EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && tail -n 15 "$log" >&2; exit 1; }
# A minute by the clock at the most (each look starts a program).
wait_for() { local end=$((SECONDS + 60)); until eval "$1"; do [ $SECONDS -lt $end ] || return 1; sleep 0.05; done; }
on_bus() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames 2>/dev/null | grep -q '"org.mpris.MediaPlayer2.murla"'
}
paused() {
  python3 -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1])).get("paused") is True else 1)' \
    "$tts/state.json" 2>/dev/null
}

"$murla" &
pid=$!
wait_for '[ -S "$sock" ]' || fail "the service did not start"
wait_for on_bus || fail "no media player on the bus with nothing attached"
! grep -q '"msg":"attach"' "$log" || fail "something was attached"
paused && fail "paused before any key"
dbus-send --session --print-reply --dest=org.mpris.MediaPlayer2.murla /org/mpris/MediaPlayer2 \
  org.mpris.MediaPlayer2.Player.PlayPause >/dev/null || fail "PlayPause was refused"
wait_for paused || fail "Play/Pause did not pause narration"
timeout 60 "$murla" --quit || fail "--quit exited $?"
wait "$pid"
status=$?
pid=''
[ $status -eq 0 ] || fail "the service exited $status"
echo "the media player was on the bus from the start, and Play/Pause paused narration"
