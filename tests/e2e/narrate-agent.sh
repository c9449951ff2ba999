#!/usr/bin/env bash
# End to end, one agent at a time: a scratch home with a private PulseAudio
# null sink that is recorded, the real service, and a session of the agent
# written where and as the agent writes it. The session is attached the way a
# user reaches it (a Claude Code session by itself, as the one fresh session;
# the others by their tts:// link; Aider, which only the companion tool
# lists, by the link to its listed row); then assistant texts are added as
# the agent adds them. Checks: the speech stand-in is asked for each text
# once and in order and for nothing else, and each is heard (sound in the
# recording while it plays).
#
#   narrate-agent.sh <murla> <agent>     (in scratch-env)
# Exit status: 0 pass, 1 fail, 77 skipped (no PulseAudio, sox or espeak-ng).
set -u
murla=${1:?usage: narrate-agent.sh <murla> <agent>}
agent=${2:?usage: narrate-agent.sh <murla> <agent>}
here=$(cd "$(dirname "$0")" && pwd)
for tool in espeak-ng python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed" >&2; exit 77; }
done
source "$here/../audio/pulse-env.sh"
source "$here/service-start.sh"

log="$XDG_STATE_HOME/Murla/murla.ndjson"
tts="$HOME/.claude/tts"
mkdir -p "$tts"
export TTS_STANDIN_REQUEST_LOG="$PA_DIR/requests.ndjson"
printf '%s\n' '{"captions": true, "speed": 1.2}' >"$tts/state.json"

rec="$PA_DIR/recording.raw"
parec -d nullsink.monitor --latency-msec=20 --rate=24000 --channels=1 --format=s16le --raw >"$rec" &
REC_PID=$!

# The session exists before the service starts, as when a user opens Murla
# beside a running agent.
python3 "$here/narrate_agent_driver.py" prepare "$agent" "$PA_DIR" || exit 1

start_service "$murla"

python3 "$here/narrate_agent_driver.py" run "$agent" "$PA_DIR" "$murla"
status=$?
if [ $status -ne 0 ]; then
  echo "--- service log" >&2
  tail -n 40 "$log" >&2
  tail -n 20 "$PA_DIR/murla.out" >&2
  echo "--- requests" >&2
  cat "$TTS_STANDIN_REQUEST_LOG" >&2 2>/dev/null
fi
exit $status
