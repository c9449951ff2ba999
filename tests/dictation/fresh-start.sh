#!/usr/bin/env bash
# fresh-start.sh MURLA
# A new user's first start on an X server: with no keys stored the service
# listens for Alt+Super+D and shows no indicator; pressing Alt+Super+D
# (xdotool) records from the microphone of with-mic.sh, pressing it again
# has the stand-in whisper-cli recognise what was heard. Then a start
# without whisper-cli and without a model: nothing is downloaded, and the key
# brings up the indicator saying what is missing.
# Run inside scratch-env, with-x11.sh and with-mic.sh (MIC_SIGNAL=speech).
set -u
murla=$1
log="$XDG_STATE_HOME/Murla/murla.ndjson"
sock="$HOME/.claude/tts/service.sock"
pids=()
stop_service() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  pids=()
}
trap stop_service EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && tail -n 30 "$log" >&2; exit 1; }
wait_for() { for _ in $(seq 1 "${2:-400}"); do eval "$1" && return 0; sleep 0.05; done; return 1; }
logged() { grep -q "\"msg\":\"$1\"" "$log"; }
command -v xdotool >/dev/null || { echo "SKIP: xdotool is not installed" >&2; exit 77; }
command -v xwininfo >/dev/null || { echo "SKIP: xwininfo is not installed (x11-utils)" >&2; exit 77; }

# The indicator: a mapped window of the service 232 x 52 pixels large.
pill_shown() {
  xwininfo -root -children 2>/dev/null | grep '"murla"' | grep -oE '0x[0-9a-f]+' | while read -r w; do
    xwininfo -id "$w" 2>/dev/null | tr '\n' ' ' | grep -q 'Width: 232 .*Height: 52 .*IsViewable' && echo yes
  done | grep -q yes
}
start_service() {
  "$@" "$murla" >"$TMPDIR/service.out" 2>&1 &
  pids+=($!)
  wait_for '[ -S "$sock" ]' || fail "no socket at $sock"
  wait_for 'logged "dictation start"' || fail "dictation did not start"
}

[ ! -e "$XDG_CONFIG_HOME/Murla/defaults.json" ] || fail "the home is not fresh"
start_service env TTS_DISABLE_CTL=1
logged "hotkey backend init failed" && fail "the default key could not be had"
# The welcome window comes up on a first start; the indicator must not.
sleep 1
pill_shown && fail "an indicator is shown at a start where nothing failed"
grep -q 'tts.dictation.hotkey' "$XDG_CONFIG_HOME/Murla/defaults.json" 2>/dev/null &&
  fail "the default key was written to the user's defaults"

xdotool key alt+super+d || fail "xdotool could not type"
wait_for 'logged "recording started"' 200 || fail "Alt+Super+D did not start a recording"
wait_for pill_shown 100 || fail "no indicator while recording"
sleep 1
xdotool key alt+super+d
wait_for 'logged "recording stopped, transcribing"' 200 || fail "the second press did not end the recording"
wait_for 'grep -q "Hello world" "$log"' 400 || fail "the stand-in recogniser's text did not come back"
echo "ok   a fresh start listens for Alt+Super+D, shows no indicator, and the key dictates"
stop_service

# No whisper-cli, no model, helper programs allowed: nothing is fetched.
rm -f "$log"
missing_model="$HOME/.claude/tts/models/ggml-small.en.bin"
start_service env -u TTS_DISABLE_CTL TTS_WHISPER_CLI="$HOME/no-whisper-cli" TTS_WHISPER_MODEL="$missing_model"
sleep 2
logged "dictation model download started" && fail "the model's download started without whisper-cli"
[ -e "$missing_model" ] || [ -e "$missing_model.tmp" ] && fail "something was written at the model's place"
xdotool key alt+super+d
wait_for 'logged "stt engine unavailable"' 200 || fail "the key did not say the recogniser is missing"
wait_for pill_shown 100 || fail "no indicator says what is missing"
echo "ok   without whisper-cli nothing is downloaded and the key says what is missing"
stop_service

# whisper-cli installed while the service runs (in a folder of the PATH, as
# the README's "The recogniser" says): a start without it prints nothing on
# standard error and logs one info line, the key says it is missing, and the
# next press after the install records and recognises.
late_bin="$TMPDIR/late-bin"
mkdir -p "$late_bin"
if PATH="$late_bin:$PATH" command -v whisper-cli >/dev/null; then
  echo "ok   (skipped: a whisper-cli is installed on this machine, so none can be installed later)"
  exit 0
fi
standin=$TTS_WHISPER_CLI
rm -f "$log"
start_service env -u TTS_WHISPER_CLI PATH="$late_bin:$PATH"
sleep 1
grep -q "whisper\|WhisperCppRecognizer" "$TMPDIR/service.out" && fail "a start without whisper-cli printed: $(cat "$TMPDIR/service.out")"
python3 - "$log" <<'PY' || fail "a missing whisper-cli at the start is not one info line"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
missing = [l for l in lines if l.get("msg", "").startswith("stt engine")]
assert len(missing) == 1 and missing[0]["level"] == 30, missing
PY
xdotool key alt+super+d
wait_for 'logged "stt engine unavailable"' 200 || fail "the key did not say the recogniser is missing"
install -m 755 "$standin" "$late_bin/whisper-cli"
sleep 1
xdotool key alt+super+d
wait_for 'logged "recording started"' 200 || fail "the press after installing whisper-cli did not record"
sleep 1
xdotool key alt+super+d
wait_for 'grep -q "Hello world" "$log"' 400 || fail "whisper-cli installed after the start was not used"
echo "ok   whisper-cli installed while the service runs is used from the next press on"
