#!/usr/bin/env bash
# End to end, as a new user's setup runs it: a scratch home, a private
# PulseAudio null sink that is recorded, the real service started with
# --service --socket, and a Claude Code transcript that the companion tool
# lists in the state file. The service auto-attaches the sole fresh session;
# assistant lines, tool calls, thinking and a user turn are appended one
# write() each. Checks: each assistant text is heard once and in order (the
# snapshot's messages while playing, and sound in the recording), nothing
# else is spoken, MPRIS pause and play, mute through the state file, scrub
# back and clear over the control socket, and now-playing.json follows.
#
#   narrate-attached.sh <murla>      (under dbus-run-session, in scratch-env)
# Exit status: 0 pass, 1 fail, 77 skipped (no PulseAudio, sox or espeak-ng).
set -u
murla=${1:?usage: narrate-attached.sh <murla>}
here=$(cd "$(dirname "$0")" && pwd)
for tool in sox espeak-ng python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed" >&2; exit 77; }
done
bus=${DBUS_SESSION_BUS_ADDRESS:-}
source "$here/../audio/pulse-env.sh"
source "$here/service-start.sh"
# The sound server's set-up forgets the session bus; MPRIS needs it.
[ -n "$bus" ] && export DBUS_SESSION_BUS_ADDRESS="$bus"

log="$XDG_STATE_HOME/Murla/murla.ndjson"
tts="$HOME/.claude/tts"
id=5a1e0000-1111-2222-3333-444455556666
cwd=/work/demo
transcript="$HOME/.claude/projects/-work-demo/$id.jsonl"
mkdir -p "$(dirname "$transcript")" "$tts"
printf '%s\n' '{"type":"user","uuid":"u-0","message":{"role":"user","content":"Please look at the build."}}' >"$transcript"
now_ms=$(python3 -c 'import time; print(int(time.time() * 1000))')
cat >"$tts/state.json" <<EOF
{"captions": true, "speed": 1.5,
 "discoveredSessions": [{"sessionId": "$id", "cwd": "$cwd", "source": "claude-code", "mtimeMs": $now_ms, "active": true}]}
EOF

rec="$PA_DIR/recording.raw"
parec -d nullsink.monitor --latency-msec=20 --rate=24000 --channels=1 --format=s16le --raw >"$rec" &
REC_PID=$!

start_service "$murla"

python3 "$here/narrate_attached_driver.py" "$transcript" "$id" "$tts" "$log" "$rec" "$PA_DIR"
status=$?
if [ $status -ne 0 ]; then
  echo "--- service log" >&2
  tail -n 60 "$log" >&2
  tail -n 20 "$PA_DIR/murla.out" >&2
fi
exit $status
