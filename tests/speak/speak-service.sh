#!/usr/bin/env bash
# speak-service.sh MURLA SELECTION_OWNER BUS_CALL
# The running service reached the ways Linux offers in place of a Services
# menu, each spoken through narration's warm Kokoro worker (the shipped
# script, espeak-ng here) into the service's own player: the session-bus
# method dev.murla.Speak1.SpeakText (its refusal of empty and oversized
# text, and control bytes taken out), the control socket's "speak" command
# with a text and a file, and murla --speak-selection and the speak hot key
# reading the PRIMARY selection another client owns. A selection too large
# to read and a binary one are said so, with nothing else spoken in their
# place; a long text is spoken up to its bound; nothing of the run stays in
# the temporary folder.
# Run inside scratch-env, with-x11.sh and dbus-run-session.
set -u
murla=$1
owner=$2
buscall=$3
log="$XDG_STATE_HOME/Murla/murla.ndjson"
sock="$HOME/.claude/tts/service.sock"
state="$HOME/.claude/tts/state.json"
pids=()
service=
cleanup() {
  for p in "${pids[@]}" $service; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && tail -n 30 "$log" >&2; exit 1; }
wait_for() { for _ in $(seq 1 "${2:-1200}"); do eval "$1" && return 0; sleep 0.05; done; return 1; }
send() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()+b"\n"); s.close()' "$sock" "$1"; }
# The service's player started a chunk of that many characters: each text
# below cleans to a length of its own.
played() { grep '"method":"startPlaying"' "$log" | grep -qF "\"length\":$1,"; }
speak_error() { grep -qF "\"lastSpeakError\": \"$1\"" "$state"; }
# An owner of a selection with these arguments, ready before this returns;
# its pid in $owned.
own() {
  local out="$TMPDIR/owner-${#pids[@]}.out"
  "$owner" "$@" >"$out" &
  owned=$!
  pids+=($owned)
  wait_for 'grep -q ready "$out"' || fail "the owner of $1 did not start"
}
leftovers() { find "$TMPDIR" -maxdepth 1 \( -name 'tts-speak-*' -o -name '.tts-*.wav' -o -name 'murla-kokoro-*' \); }
command -v espeak-ng >/dev/null || { echo "SKIP: espeak-ng is not installed" >&2; exit 77; }
command -v gdbus >/dev/null || { echo "SKIP: gdbus is not installed" >&2; exit 77; }
command -v xdotool >/dev/null || { echo "SKIP: xdotool is not installed" >&2; exit 77; }

"$murla" >"$TMPDIR/service.out" 2>&1 &
service=$!
wait_for '[ -S "$sock" ]' || fail "no socket at $sock"
wait_for 'gdbus introspect --session --dest dev.murla.Murla --object-path /dev/murla/Murla 2>/dev/null | grep -q SpeakText' ||
  fail "dev.murla.Speak1 not on the bus"

call() { gdbus call --session --dest dev.murla.Murla --object-path /dev/murla/Murla --method dev.murla.Speak1.SpeakText "$1" 2>&1; }
refusal=$(call "") && fail "empty text was taken: $refusal"
echo "$refusal" | grep -q "dev.murla.Speak1.Error.NothingToSpeak" || fail "refusal without its error name: $refusal"
echo "$refusal" | grep -q "No text in clipboard." || fail "refusal without its text: $refusal"
# Cleaned: "Hello from the bus" (18), "Bell and escape here" (20), "Socket
# text" (12), "Notes\n\nthe first point here" (27), "Selected in another
# window" (26), "Pressed the speak hot key now" (29).
answer=$(call "Hello from the **bus**") || fail "SpeakText failed: $answer"
[ "$answer" = "()" ] || fail "SpeakText answered $answer"
wait_for 'played 18' 1200 || fail "the bus text was not played"
wait_for 'grep -q "\"msg\":\"speak audio ready\".*\"by\":\"worker\"" "$log"' 1200 ||
  fail "the bus text was not spoken by the warm worker"

# Control bytes (a bell, an escape) are taken out as on every route.
printf 'Bell\a and escape\033 here' >"$TMPDIR/controls"
answer=$("$buscall" "$TMPDIR/controls") || fail "SpeakText with control bytes failed: $answer"
wait_for 'played 20' 1200 || fail "the text with control bytes was not played without them"

# 20 MB: refused at once with its reason, and said in the log.
head -c 20000000 /dev/zero | tr '\0' 'a' >"$TMPDIR/huge"
answer=$("$buscall" "$TMPDIR/huge")
status=$?
[ $status -eq 1 ] || fail "20 MB over the bus: status $status ($answer)"
echo "$answer" | grep -q "dev.murla.Speak1.Error.NothingToSpeak: The text is too large to read" ||
  fail "20 MB over the bus answered $answer"
grep -q '"msg":"speak method refused"' "$log" || fail "the refusal of 20 MB is not in the log"
rm -f "$TMPDIR/huge"

send '{"cmd":"speak","proto":1,"value":"Socket `code` text"}'
wait_for 'played 12' 1200 || fail "the socket text was not played"

notes="$TMPDIR/notes.md"
printf '# Notes\n\n- the first *point* here\n' >"$notes"
send "{\"cmd\":\"speak\",\"proto\":1,\"shape\":\"file\",\"value\":\"$notes\"}"
wait_for 'played 27' 1200 || fail "the file was not played"

send '{"cmd":"speak","proto":1,"value":"`only code`"}'
wait_for 'speak_error "Nothing to speak."' 200 || fail "no error for text that cleans to nothing"

# A selection too large to read within the budget (its owner sends two
# pieces of a large transfer, then nothing): said so, and the clipboard's
# unrelated text ("Unrelated words on the clipboard", 32) is not spoken.
printf 'Unrelated words on the clipboard' >"$TMPDIR/copied"
own clipboard "UTF8_STRING=$TMPDIR/copied"
clipboard=$owned
head -c 200000 /dev/zero | tr '\0' 'w' >"$TMPDIR/large"
own primary --chunk 4096 --stall 2 "UTF8_STRING=$TMPDIR/large"
large=$owned
timeout 10 "$murla" --speak-selection || fail "murla --speak-selection exited $?"
wait_for 'speak_error "The selection is too large to read."' 200 || fail "no error for a selection too large"
kill "$large"

# A binary selection: its cause, not set-up advice, and nothing spoken.
printf 'ELF\0\0\0\2\1 binary' >"$TMPDIR/binary"
own primary "UTF8_STRING=$TMPDIR/binary"
binary=$owned
timeout 10 "$murla" --speak-selection || fail "murla --speak-selection exited $?"
wait_for 'speak_error "No readable text: it looks like binary data."' 200 || fail "no error for a binary selection"
kill "$binary" "$clipboard"
played 32 && fail "the clipboard was spoken in place of the selection"
grep -q "Kokoro spawn failed" "$state" && fail "a refused selection was taken for a failed synthesis"

printf 'Selected in another window' >"$TMPDIR/selected"
own primary "UTF8_STRING=$TMPDIR/selected"
timeout 10 "$murla" --speak-selection || fail "murla --speak-selection exited $?"
wait_for 'played 26' 1200 || fail "the selection was not played"

# The speak hot key, Alt+Super+S by default, typed on the server: the newest
# selection is read.
printf 'Pressed the speak hot key now' >"$TMPDIR/pressed"
own primary "UTF8_STRING=$TMPDIR/pressed"
xdotool key alt+super+s || fail "xdotool could not type"
wait_for 'played 29' 1200 || fail "the hot key did not speak the selection"

# A megabyte of text: spoken up to the bound and a closing sentence (19,999
# characters of whole words and 45 more), into a recording of bounded size.
python3 -c 'import sys; sys.stdout.write("word " * 200000)' >"$TMPDIR/megabyte"
answer=$("$buscall" "$TMPDIR/megabyte") || fail "SpeakText with a megabyte failed: $answer"
wait_for 'played 20044' 1200 || fail "the megabyte was not spoken up to its bound"
biggest=$(find "$TMPDIR" -maxdepth 1 -name 'tts-speak-*' -printf '%s\n' | sort -n | tail -n 1)
[ "${biggest:-0}" -lt $((256 << 20)) ] || fail "a recording of $biggest bytes"
send '{"cmd":"clear","proto":1}'

# Played or cleared, a recording is removed while the service runs; and
# after it quits nothing of the run is left in the temporary folder.
wait_for '[ -z "$(leftovers)" ]' 1200 || fail "left while running: $(leftovers)"
kill "$service"
wait "$service"
service=
[ -z "$(leftovers)" ] || fail "left after the quit: $(leftovers)"

echo "speak service: bus, socket text, socket file, --speak-selection and the hot key spoken; refusals said; nothing left"
