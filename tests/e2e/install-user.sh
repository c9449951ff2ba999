#!/usr/bin/env bash
# install-user.sh ROOT BUILD VERSION
# Installs the build into a scratch home's ~/.local with the script ./run.sh
# uses, then checks what a new user meets: murla is there and answers --help
# and --version, mistakes on its command line are named, tts:// links are
# registered where the xdg tools look, the companion tool answers as `tts`,
# the installed service answers on its socket, and uninstall.sh takes it all
# away again (but never another program's `tts`). Run inside
# tests/scratch-env.
set -u
root=$1 build=$2 version=$3
# A fresh account: the XDG folders at their defaults, inside the scratch home.
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME
murla="$HOME/.local/bin/murla"
log="$HOME/.local/state/Murla/murla.ndjson"
sock="$HOME/.claude/tts/service.sock"
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && tail -n 20 "$log" >&2; [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null; exit 1; }
wait_for() { for _ in $(seq 1 1200); do eval "$1" && return 0; sleep 0.05; done; return 1; }
send() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()+b"\n"); s.close()' "$sock" "$1"; }
for tool in xdg-mime update-desktop-database desktop-file-validate; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

# --- the install -------------------------------------------------------------
"$root/scripts/install-user.sh" "$build" 2>"$HOME/install.err" || fail "install-user.sh: $(cat "$HOME/install.err")"
[ ! -s "$HOME/install.err" ] || fail "install-user.sh complained: $(cat "$HOME/install.err")"
cp "$build/install_manifest.txt" "$HOME/manifest.txt"
[ "$(PATH="$HOME/.local/bin:/usr/bin:/bin"; command -v murla)" = "$murla" ] || fail "murla is not in ~/.local/bin"
for f in share/murla/bin/uv share/murla/scripts/tts_kokoro.py share/murla/scripts/tts.js lib/murla/libmurla-secret-service.so lib/murla/libmurla-audio-sink.so lib/murla/libmurla-sound-server.so lib/murla/libmurla-text-recognition.so lib/murla/libmurla-pdf-text.so lib/murla/libmurla-audio-input.so \
         lib/murla/libmurla-sound-file.so lib/murla/libmurla-real-fft.so lib/murla/libmurla-atspi-caret.so lib/murla/libmurla-http.so \
         share/gnome-shell/search-providers/murla-search-provider.ini share/krunner/dbusplugins/murla-krunner.desktop \
         share/icons/hicolor/scalable/apps/murla.svg; do
  [ -f "$HOME/.local/$f" ] || fail "$f was not installed"
done
# The icon the desktop entry names is there, and the program carries no
# symbol table (the build's own copy has one, and debugging information
# when it was built with it): stripping leaves neither.
grep -qx 'Icon=murla' "$HOME/.local/share/applications/murla.desktop" || fail "the desktop entry names no murla icon"
if command -v readelf >/dev/null; then
  readelf -S "$build/murla" | grep -q '\.symtab' || fail "the build's program has no symbols to strip: the check proves nothing"
  readelf -S "$murla" | grep -qE '\.symtab|\.debug_info' && fail "the installed program was not stripped"
  readelf -S "$HOME/.local/lib/murla/libmurla-audio-sink.so" | grep -qE '\.symtab|\.debug_info' && fail "a module was not stripped"
fi
[ -x "$HOME/.local/share/murla/bin/uv" ] || fail "the uv runner lost its execute bit"
# The companion tool's short name, as the settings show it.
[ "$(readlink "$HOME/.local/bin/tts")" = ../share/murla/bin/tts ] || fail "bin/tts is not the link to the launcher"
[ "$(PATH="$HOME/.local/bin:/usr/bin:/bin"; command -v tts)" = "$HOME/.local/bin/tts" ] || fail "tts is not on the PATH"
mkdir -p "$HOME/work/none"
out=$(cd "$HOME/work/none" && PATH="$HOME/.local/bin:/usr/bin:/bin" tts on --source codex 2>&1); status=$?
[ $status -eq 1 ] && case "$out" in *"Murla is not running"*) true ;; *) false ;; esac ||
  fail "tts on without a service: $status $out"
[ ! -e "$HOME/.local/share/murla/stand-ins" ] || fail "a test stand-in was installed"

# --- the command line --------------------------------------------------------
out=$("$murla" --help 2>"$HOME/err"); status=$?
[ $status -eq 0 ] && [ "${out%%$'\n'*}" = "Usage:" ] && [ ! -s "$HOME/err" ] || fail "--help: $status $out $(cat "$HOME/err")"
out=$("$murla" --version 2>"$HOME/err"); status=$?
[ $status -eq 0 ] && [ "$out" = "murla $version" ] || fail "--version: $status '$out'"
check_refusal() {  # ARGUMENT TEXT: exit 2, TEXT on standard error, nothing else happens
  "$murla" "$1" >/dev/null 2>"$HOME/err"; local status=$?
  [ $status -eq 2 ] && grep -qF -- "$2" "$HOME/err" && ! grep -q "File not found" "$HOME/err" ||
    fail "'$1': status $status, $(cat "$HOME/err")"
}
check_refusal --hlep "unknown option '--hlep'"
check_refusal -x "unknown option '-x'"
check_refusal tts://session/ "cannot open 'tts://session/'"
check_refusal "tts://session/.." "is not a session id"
"$murla" /no/such.wav --volume 500 >/dev/null 2>"$HOME/err"; status=$?
[ $status -eq 1 ] && grep -q "above 100; playing at 100" "$HOME/err" || fail "--volume 500: $status $(cat "$HOME/err")"

# --- tts:// links, as the xdg tools read them --------------------------------
[ "$(xdg-mime query default x-scheme-handler/tts)" = murla.desktop ] || fail "xdg-mime: tts:// handler is '$(xdg-mime query default x-scheme-handler/tts)'"
grep -qx 'x-scheme-handler/tts=murla.desktop;\?' "$HOME/.config/mimeapps.list" || fail "mimeapps.list: $(cat "$HOME/.config/mimeapps.list")"
grep -qx 'x-scheme-handler/tts=murla.desktop;' "$HOME/.local/share/applications/mimeinfo.cache" || fail "mimeinfo.cache lacks the tts scheme"
entry="$HOME/.local/share/applications/murla.desktop"
desktop-file-validate "$entry" || fail "the installed desktop entry does not validate"
grep -qx "Exec=$murla %u" "$entry" || fail "Exec is not the installed program: $(grep ^Exec= "$entry")"
for action in "" " --settings" " --quit"; do
  grep -qx "Exec=$murla$action" "$entry" || fail "no action runs the installed program as '$murla$action'"
done

# --- the installed service ---------------------------------------------------
"$murla" &
pid=$!
wait_for '[ -S "$sock" ]' || fail "the installed service made no socket"
send '{"cmd":"show","proto":1}'
send '{"cmd":"bogus","proto":1}'
wait_for 'grep "\"msg\":\"ipc message\"" "$log" | grep -q "\"cmd\":\"show\""' || fail "show not received"
wait_for 'grep "\"msg\":\"ipc refused\"" "$log" | grep -q "\"cmd\":\"bogus\""' || fail "unknown command not logged as refused"
python3 -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1])).get("captions") is True else 1)' \
  "$HOME/.claude/tts/state.json" || fail "show did not turn captions on in state.json"
timeout 60 "$murla"; status=$?
[ $status -eq 0 ] || fail "a second launch exited $status instead of handing over"
out=$(cd "$HOME/work/none" && PATH="$HOME/.local/bin:/usr/bin:/bin" tts on --source codex 2>&1); status=$?
[ $status -eq 1 ] && case "$out" in *"no Codex CLI session for $HOME/work/none"*) true ;; *) false ;; esac ||
  fail "the installed tts on, no session here: $status $out"
wait_for 'grep "\"msg\":\"ipc message\"" "$log" | grep -q "\"cmd\":\"search\""' || fail "the hand-off did not arrive"
send '{"cmd":"quit","proto":1}'
wait $pid; status=$?
[ $status -eq 0 ] || fail "quit exited $status"
[ ! -e "$sock" ] || fail "socket left behind"

# --- uninstall ---------------------------------------------------------------
"$root/scripts/uninstall.sh" >"$HOME/uninstall.out" || fail "uninstall.sh failed"
while read -r f; do
  [ ! -e "$f" ] || fail "uninstall left $f"
done <"$HOME/manifest.txt"
[ ! -e "$HOME/.local/share/murla" ] || fail "uninstall left share/murla"
[ ! -e "$HOME/.local/lib/murla" ] || fail "uninstall left lib/murla"
[ ! -e "$HOME/.local/bin/tts" ] && [ ! -L "$HOME/.local/bin/tts" ] || fail "uninstall left bin/tts"
! grep -q 'x-scheme-handler/tts' "$HOME/.config/mimeapps.list" || fail "uninstall left the tts line in mimeapps.list"
! grep -q 'x-scheme-handler/tts' "$HOME/.local/share/applications/mimeinfo.cache" 2>/dev/null || fail "uninstall left the tts scheme in mimeinfo.cache"
[ -f "$HOME/.claude/tts/state.json" ] || fail "uninstall removed the user's state"
grep -qF "$HOME/.claude/tts" "$HOME/uninstall.out" || fail "uninstall did not list the data it kept: $(cat "$HOME/uninstall.out")"

# --- a prefix with characters the desktop entry must quote -------------------
odd="$HOME/odd \$dir \"q\" 50%/.local"
# Another program's `tts` there already: kept, and said so.
mkdir -p "$odd/bin"
printf '#!/bin/sh\necho other tts\n' >"$odd/bin/tts"
"$root/scripts/install-user.sh" "$build" "$odd" 2>"$HOME/install.err" || fail "install into '$odd': $(cat "$HOME/install.err")"
grep -q "bin/tts belongs to another program and is left as it is" "$HOME/install.err" || fail "no word of the other tts: $(cat "$HOME/install.err")"
[ "$(cat "$odd/bin/tts")" = $'#!/bin/sh\necho other tts' ] || fail "another program's tts was replaced"
desktop-file-validate "$odd/share/applications/murla.desktop" || fail "the quoted entry does not validate"
python3 - "$odd/share/applications/murla.desktop" "$odd/bin/murla" <<'PY' || fail "the quoted Exec does not name the program"
import sys
# The reading the desktop entry format prescribes: the string escapes first,
# then the quoting of the Exec value, then field codes.
raw = next(l[5:] for l in open(sys.argv[1]).read().splitlines() if l.startswith("Exec="))
s, i = "", 0
while i < len(raw):
    if raw[i] == "\\" and i + 1 < len(raw):
        s += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(raw[i + 1], "\\" + raw[i + 1]); i += 2
    else:
        s += raw[i]; i += 1
assert s.startswith('"'), s
arg, i = "", 1
while s[i] != '"':
    if s[i] == "\\":
        i += 1
    arg += s[i]; i += 1
assert s[i + 1:] == " %u", s
assert arg.replace("%%", "%") == sys.argv[2], (arg, sys.argv[2])
PY
"$root/scripts/uninstall.sh" "$odd" >/dev/null || fail "uninstall of '$odd' failed"
[ ! -e "$odd/bin/murla" ] || fail "uninstall left the odd prefix's murla"
[ -f "$odd/bin/tts" ] || fail "uninstall removed another program's tts"
echo "install: installed, answered, registered, served and uninstalled in a scratch home"
