#!/usr/bin/env bash
# The legacy caption server and player as real processes, and the service's
# "play" command leaving the files it is handed alone. Run inside
# tests/scratch-env (silent audio output, offscreen windows).
set -u
murla=$1
fail() { echo "FAIL: $*" >&2; for p in ${pid:-} ${lpid:-}; do kill -9 "$p" 2>/dev/null; done; exit 1; }
# Polls for up to a minute: long enough for a loaded machine, and it returns
# as soon as the condition holds.
wait_for() { for _ in $(seq 1 1200); do eval "$1" && return 0; sleep 0.05; done; return 1; }
sendto() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()); s.close()' "$1" "$2"; }
wav() {  # wav PATH SECONDS
  python3 - "$1" "$2" <<'PY'
import math, struct, sys, wave
path, secs = sys.argv[1], float(sys.argv[2])
w = wave.open(path, "wb"); w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(i / 10))) for i in range(int(16000 * secs))))
w.close()
PY
}

# --- legacy caption server ------------------------------------------------
csock="$HOME/captions.sock"
"$murla" --captions-serve --socket "$csock" &
lpid=$!
wait_for '[ -S "$csock" ]' || fail "caption server made no socket"
[ "$(stat -c %a "$csock")" = 600 ] || fail "caption socket mode $(stat -c %a "$csock")"
sendto "$csock" $'{"cmd":"set","text":"hi"}\nnot json\n[1]\n{"cmd":42}\n{"cmd":"show"}\n{"cmd":"highlight","progress":0.5}\n'
# A client that streams past the byte cap is cut off; the server stays.
python3 - "$csock" <<'PY' || fail "over-cap client was not cut off"
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
sent = 0
try:
    while sent < 8 * 1024 * 1024:
        sent += s.send(b"x" * 65536)
except (BrokenPipeError, ConnectionResetError):
    sys.exit(0 if sent < 4 * 1024 * 1024 else 1)
sys.exit(1)
PY
kill -0 $lpid 2>/dev/null || fail "caption server died under the flood"
sendto "$csock" $'{"cmd":"quit"}\n{"cmd":"set","text":"after quit"}\n'
wait $lpid; status=$?
[ $status -eq 0 ] || fail "caption server quit with $status"
[ ! -e "$csock" ] || fail "caption socket left behind"

# A regular file at the path is never deleted; a missing folder fails.
# Either failure says why.
printf 'keep' >"$HOME/plain"
"$murla" --captions-serve --socket "$HOME/plain" 2>"$HOME/err"; status=$?
[ $status -eq 1 ] && grep -qx "legacy captions: bind failed: a regular file stands at the socket's path and is left as it is: move it away or choose another path" "$HOME/err" ||
  fail "bind on a regular file: $status $(cat "$HOME/err")"
[ "$(cat "$HOME/plain")" = keep ] || fail "a regular file at the socket path was touched"
"$murla" --captions-serve --socket "$HOME/no/such/dir/s.sock" 2>"$HOME/err"; status=$?
[ $status -eq 1 ] && grep -qx "legacy captions: bind failed: No such file or directory" "$HOME/err" ||
  fail "bind in a missing folder: $status $(cat "$HOME/err")"

# --- legacy player --------------------------------------------------------
"$murla" "$HOME/missing.wav" 2>"$HOME/err"; status=$?
[ $status -eq 1 ] && grep -qx "File not found: $HOME/missing.wav" "$HOME/err" || fail "missing file: $status $(cat "$HOME/err")"
printf 'not audio at all' >"$HOME/text.wav"
"$murla" "$HOME/text.wav" 2>"$HOME/err"; status=$?
[ $status -eq 1 ] && grep -q "^Failed to play: " "$HOME/err" || fail "non-audio file: $status $(cat "$HOME/err")"

# --- what reaches standard error from the command line ---------------------
# Paths and arguments are named without what would act on the terminal: a
# plain path as it is, any other quoted with its controls escaped; the
# option of 120 characters, ESC[31m and 10 bytes (135 bytes) as well.
esc=$(printf '\033[31m')
raw_on_stderr() { LC_ALL=C grep -q "[[:cntrl:]]" "$HOME/err"; }
"$murla" "$HOME/red${esc}.wav" 2>"$HOME/err"; status=$?
[ $status -eq 1 ] && grep -qxF "File not found: '$HOME/red\\x1B[31m.wav'" "$HOME/err" ||
  fail "missing file with an escape sequence: $status $(cat -v "$HOME/err")"
! raw_on_stderr || fail "a control byte reached standard error: $(cat -v "$HOME/err")"
printf 'not audio at all' >"$HOME/text${esc}.wav"
"$murla" "$HOME/text${esc}.wav" 2>"$HOME/err"; status=$?
[ $status -eq 1 ] && grep -qF "Failed to play: '$HOME/text\\x1B[31m.wav" "$HOME/err" ||
  fail "non-audio file with an escape sequence: $status $(cat -v "$HOME/err")"
! raw_on_stderr || fail "a control byte reached standard error: $(cat -v "$HOME/err")"
option="--$(printf 'o%.0s' $(seq 1 118))${esc}0123456789"
link="tts://session/$(printf 's%.0s' $(seq 1 106))${esc}0123456789"
for arg in "$option" "$link"; do
  [ ${#arg} -eq 135 ] || fail "the argument is ${#arg} bytes, not 135"
  "$murla" "$arg" 2>"$HOME/err"; status=$?
  [ $status -eq 2 ] || fail "${arg:0:8}… exited $status"
  ! raw_on_stderr || fail "a control byte of ${arg:0:8}… reached standard error: $(cat -v "$HOME/err")"
  [ "$arg" != "$option" ] || grep -q "is given as ./NAME)$" "$HOME/err" ||
    fail "the option was spelled out as a file name: $(cat -v "$HOME/err")"
done

wav "$HOME/tone.wav" 0.8
# A caption server stand-in records what the player sends.
python3 - "$HOME/rec.sock" "$HOME/rec.txt" <<'PY' &
import socket, sys
srv = socket.socket(socket.AF_UNIX); srv.bind(sys.argv[1]); srv.listen(1)
c, _ = srv.accept(); data = b""
while True:
    b = c.recv(65536)
    if not b: break
    data += b
open(sys.argv[2], "wb").write(data)
PY
rpid=$!
wait_for '[ -S "$HOME/rec.sock" ]' || fail "recorder did not start"
start=$(date +%s%N)
timeout 60 "$murla" "$HOME/tone.wav" --captions --captions-sock "$HOME/rec.sock" --snippet hello --volume 50; status=$?
ms=$(( ($(date +%s%N) - start) / 1000000 ))
wait $rpid
[ $status -eq 0 ] || fail "player exited $status"
# It plays the whole file first; how much longer start-up and exit take
# depends on the machine (a hang is caught by the time-out above).
[ $ms -ge 700 ] || fail "player of a 0.8 s file ended after $ms ms"
python3 - "$HOME/rec.txt" <<'PY' || fail "caption lines: $(head -c 300 "$HOME/rec.txt")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]).read().splitlines()]
assert lines[0] == {"cmd": "set", "text": "hello"}, lines[0]
p = [l["progress"] for l in lines[1:]]
assert all(l["cmd"] == "highlight" for l in lines[1:]) and len(p) >= 4, lines
assert p == sorted(p) and p[-1] == 1.0, p
PY
echo "player: a 0.8 s file ended the process after $ms ms"

# --- "play" on the control socket leaves the file alone ---------------------
sock="$HOME/.claude/tts/service.sock"
"$murla" --service --socket "$sock" &
pid=$!
wait_for '[ -S "$sock" ]' || fail "service made no socket"
# Sound files and the spectrum's FFT are modules loaded by the first sound,
# not by the start; the caret follower's is loaded only with a bus, and this
# start has none; XInput 2 and XTest are opened by the first function-key
# watch or typed key.
sleep 1
grep -qE 'libsndfile|kissfft|libmurla-sound-file|libmurla-real-fft|libatspi|libmurla-atspi-caret|libXi\.|libXtst' /proc/$pid/maps &&
  fail "the start loaded the sound file, FFT, AT-SPI or X input libraries: $(grep -oE '[^/]*(sndfile|kissfft|real-fft|atspi|libXi\.|libXtst)[^/]*$' /proc/$pid/maps | sort -u | tr '\n' ' ')"
mkdir -p "$TMPDIR/handed"
wav "$TMPDIR/handed/chunk.wav" 0.3
printf 'a document' >"$TMPDIR/handed/notes.txt"
sendto "$sock" "{\"cmd\":\"play\",\"proto\":1,\"wav\":\"$TMPDIR/handed/chunk.wav\",\"text\":\"hi\"}
{\"cmd\":\"play\",\"proto\":1,\"wav\":\"$TMPDIR/handed/notes.txt\"}
"
log="$XDG_STATE_HOME/Murla/murla.ndjson"
wait_for 'grep -q "\"msg\":\"chunk finished\"" "$log"' || fail "the chunk did not play"
for lib in libmurla-sound-file libsndfile libmurla-real-fft libkissfft; do
  grep -q "/$lib[.-]" /proc/$pid/maps || fail "$lib was not loaded by the first sound"
done
sleep 0.5
[ -f "$TMPDIR/handed/chunk.wav" ] || fail "a played file the service did not make was deleted"
[ "$(cat "$TMPDIR/handed/notes.txt")" = "a document" ] || fail "a file that failed to open was deleted"
sendto "$sock" $'{"cmd":"scrub","proto":1,"index":1e308}\n{"cmd":"scrub","proto":1,"index":-18446744073709551615}\n'
sleep 0.3
kill -0 $pid 2>/dev/null || fail "the service died on a huge scrub index"
sendto "$sock" $'{"cmd":"quit","proto":1}\n'
wait $pid; status=$?
[ $status -eq 0 ] || fail "quit exited $status"
echo "legacy modes and play: all checks passed"
