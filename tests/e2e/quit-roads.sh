#!/usr/bin/env bash
# Every way the service ends by request ends the pairing daemon: the tray's
# Quit (clicked as a panel clicks it), `murla --quit`, the socket's "quit" and
# SIGTERM. Per road: the bridge daemon started detached as the Pairing sheet
# starts it (`ctl.js standby`), the real service started, the quit, then the
# service gone with status 0 and the daemon gone. Every process started is
# ended, also when a check fails.
#
#   quit-roads.sh <murla> <murla-tray-click> <ctl.js>
# Run inside tests/scratch-env, under dbus-run-session and tests/with-x11.sh
# (the tray road needs both). Exit status 77 (skipped) without node.
set -u
murla=$1 tray_click=$2 ctl=$3
node=$(command -v node) || { echo "SKIP: node is not installed" >&2; exit 77; }
# The service finds the companion tool of this checkout.
export TTS_CTL_CMD="$node $ctl"
tts="$HOME/.claude/tts"
sock="$tts/service.sock"
log="$XDG_STATE_HOME/Murla/murla.ndjson"
pid='' daemon='' clicker=''
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  [ -n "$clicker" ] && kill -9 "$clicker" 2>/dev/null
  [ -n "$daemon" ] && kill -9 "$daemon" 2>/dev/null
}
trap cleanup EXIT
fail() { echo "FAIL ($road): $*" >&2; [ -f "$log" ] && tail -n 15 "$log" >&2; exit 1; }
# Hang guards of a minute by the clock (a loaded machine makes each try
# slow): each returns as soon as its condition holds.
wait_for() {
  local end=$((SECONDS + 60))
  while [ $SECONDS -lt $end ]; do eval "$1" && return 0; sleep 0.05; done
  eval "$1"
}
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

for road in tray --quit socket SIGTERM; do
  rm -f "$tts/daemon.pid"
  "$node" "$ctl" standby >/dev/null || fail "ctl.js standby failed"
  wait_for '[ -s "$tts/daemon.pid" ] && alive "$(cat "$tts/daemon.pid")"' || fail "the bridge daemon did not start"
  daemon=$(cat "$tts/daemon.pid")

  # The panel's side of the tray is there before the service, as on a desktop:
  # the service looks for it once, as it shows its icon (without it, the
  # icon goes to the X tray and the clicker never sees it).
  if [ "$road" = tray ]; then
    rm -f "$TMPDIR/tray-click.txt"
    "$tray_click" --top "Quit Murla" "$TMPDIR/tray-click.txt" &
    clicker=$!
    wait_for 'grep -q "^watching" "$TMPDIR/tray-click.txt" 2>/dev/null || ! alive "$clicker"'
    grep -q "^watching" "$TMPDIR/tray-click.txt" 2>/dev/null || fail "the tray's clicker is not watching"
  fi
  "$murla" &
  pid=$!
  wait_for '[ -S "$sock" ]' || fail "no socket at $sock"
  case "$road" in
    tray) wait "$clicker" || fail "the tray's Quit was not clicked" ;;
    --quit) timeout 60 "$murla" --quit || fail "murla --quit exited $?" ;;
    socket) python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"{\"cmd\":\"quit\",\"proto\":1}\n"); s.close()' "$sock" ;;
    SIGTERM) kill -TERM "$pid" ;;
  esac
  wait_for '! alive "$pid"' || fail "the service did not end"
  wait "$pid"; status=$?
  pid=''
  [ $status -eq 0 ] || fail "the service exited $status"
  wait_for '! alive "$daemon"' || fail "the bridge daemon ($daemon) outlived the service"
  daemon=''
  echo "$road: the service and the bridge daemon ended"
done
