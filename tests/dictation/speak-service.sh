#!/usr/bin/env bash
# speak-service.sh MURLA SELECTION_OWNER
# The running service reached the ways Linux offers in place of a Services
# menu, each spoken by the shipped Kokoro script (espeak-ng here) whose audio
# comes back to the service as a "play" command: the session-bus method
# dev.murla.Speak1.SpeakText (and its refusal of empty text), the control
# socket's "speak" command with a text and a file, and murla
# --speak-selection and the speak hot key reading the PRIMARY selection
# another client owns.
# Run inside scratch-env, with-x11.sh and dbus-run-session.
set -u
murla=$1
owner=$2
log="$XDG_STATE_HOME/Murla/murla.ndjson"
sock="$HOME/.claude/tts/service.sock"
state="$HOME/.claude/tts/state.json"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && tail -n 30 "$log" >&2; exit 1; }
wait_for() { for _ in $(seq 1 "${2:-400}"); do eval "$1" && return 0; sleep 0.05; done; return 1; }
send() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()+b"\n"); s.close()' "$sock" "$1"; }
# The service's player started a chunk of that many characters: each text
# below cleans to a length of its own.
played() { grep '"method":"startPlaying"' "$log" | grep -qF "\"length\":$1,"; }
command -v espeak-ng >/dev/null || { echo "SKIP: espeak-ng is not installed" >&2; exit 77; }
command -v gdbus >/dev/null || { echo "SKIP: gdbus is not installed" >&2; exit 77; }
command -v xdotool >/dev/null || { echo "SKIP: xdotool is not installed" >&2; exit 77; }

"$murla" >"$TMPDIR/service.out" 2>&1 &
pids+=($!)
wait_for '[ -S "$sock" ]' || fail "no socket at $sock"
wait_for 'gdbus introspect --session --dest dev.murla.Murla --object-path /dev/murla/Murla 2>/dev/null | grep -q SpeakText' ||
  fail "dev.murla.Speak1 not on the bus"

call() { gdbus call --session --dest dev.murla.Murla --object-path /dev/murla/Murla --method dev.murla.Speak1.SpeakText "$1" 2>&1; }
refusal=$(call "") && fail "empty text was taken: $refusal"
echo "$refusal" | grep -q "dev.murla.Speak1.Error.NothingToSpeak" || fail "refusal without its error name: $refusal"
echo "$refusal" | grep -q "No text in clipboard." || fail "refusal without its text: $refusal"
# Cleaned: "Hello from the bus" (18), "Socket  text" (12), "Notes\n\nthe
# first point here" (27), "Selected in another window" (26), "Pressed the
# speak hot key now" (29).
answer=$(call "Hello from the **bus**") || fail "SpeakText failed: $answer"
[ "$answer" = "()" ] || fail "SpeakText answered $answer"
wait_for 'played 18' 600 || fail "the bus text was not played"

send '{"cmd":"speak","proto":1,"value":"Socket `code` text"}'
wait_for 'played 12' 600 || fail "the socket text was not played"

notes="$TMPDIR/notes.md"
printf '# Notes\n\n- the first *point* here\n' >"$notes"
send "{\"cmd\":\"speak\",\"proto\":1,\"shape\":\"file\",\"value\":\"$notes\"}"
wait_for 'played 27' 600 || fail "the file was not played"

send '{"cmd":"speak","proto":1,"value":"`only code`"}'
wait_for 'grep -q "\"lastSpeakError\": \"Nothing to speak.\"" "$state"' 200 || fail "no error for text that cleans to nothing"

printf 'Selected in another window' >"$TMPDIR/selected"
"$owner" primary "UTF8_STRING=$TMPDIR/selected" >"$TMPDIR/owner.out" &
pids+=($!)
wait_for 'grep -q ready "$TMPDIR/owner.out"' || fail "the selection owner did not start"
timeout 10 "$murla" --speak-selection || fail "murla --speak-selection exited $?"
wait_for 'played 26' 600 || fail "the selection was not played"

# The speak hot key, Alt+Super+S by default, typed on the server: the newest
# selection is read.
printf 'Pressed the speak hot key now' >"$TMPDIR/pressed"
"$owner" primary "UTF8_STRING=$TMPDIR/pressed" >"$TMPDIR/owner2.out" &
pids+=($!)
wait_for 'grep -q ready "$TMPDIR/owner2.out"' || fail "the second selection owner did not start"
xdotool key alt+super+s || fail "xdotool could not type"
wait_for 'played 29' 600 || fail "the hot key did not speak the selection"

echo "speak service: bus, socket text, socket file, --speak-selection and the hot key spoken"
