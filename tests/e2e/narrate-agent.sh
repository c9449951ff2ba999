#!/usr/bin/env bash
# End to end, one agent and one route at a time: a scratch home with a
# private PulseAudio null sink that is recorded, the real service, and a
# session of the agent written where and as the agent writes it. The session
# is attached the way a user reaches it, then assistant texts are added as
# the agent adds them. Checks: the speech stand-in is asked for each text
# once and in order and for nothing else, and each is heard (sound in the
# recording while it plays).
#
# Routes (narrate_agent_driver.py says what each one does):
#   auto        a Claude Code session by itself, as the one fresh session;
#               the others by their tts:// link; Aider, which only the
#               companion tool lists, by the link to its listed row
#   search      Return on the session's row in the search panel (under
#               with-x11.sh: the panel is opened and typed into with XTest)
#   tts-short   `tts on --source <agent>` in the agent's folder, the launcher
#               linked onto the PATH as install-user.sh links it
#   tts-sub     the same in a folder two levels below the agent's
#   tts-copied  the runnable form the Agents pane copies ($NARRATE_CTL_INVOCATION
#               prints it), run by /bin/sh in the agent's folder
#   tray        Aider only: a stand-in `aider` process runs in the folder and
#               the tray's attach row it brings is clicked over D-Bus
#               ($NARRATE_TRAY_CLICK; under dbus-run-session and with-x11.sh)
#
#   narrate-agent.sh <murla> <agent> [route]     (in scratch-env)
# Exit status: 0 pass, 1 fail, 77 skipped (no PulseAudio, sox, espeak-ng,
# or what the route needs).
set -u
murla=${1:?usage: narrate-agent.sh <murla> <agent> [route]}
agent=${2:?usage: narrate-agent.sh <murla> <agent> [route]}
route=${3:-auto}
here=$(cd "$(dirname "$0")" && pwd)
for tool in espeak-ng python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed" >&2; exit 77; }
done
case "$route" in
  search) command -v xdotool >/dev/null || { echo "SKIP: xdotool not installed" >&2; exit 77; }
          [ -n "${DISPLAY:-}" ] || { echo "SKIP: no X display (run under with-x11.sh)" >&2; exit 77; } ;;
  tray) [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "SKIP: no session bus" >&2; exit 77; }
        [ -x "${NARRATE_TRAY_CLICK:-}" ] || { echo "FAIL: NARRATE_TRAY_CLICK names no program" >&2; exit 1; }
        bus=$DBUS_SESSION_BUS_ADDRESS ;;
  tts-copied) [ -x "${NARRATE_CTL_INVOCATION:-}" ] || { echo "FAIL: NARRATE_CTL_INVOCATION names no program" >&2; exit 1; } ;;
  auto|tts-short|tts-sub) ;;
  *) echo "narrate-agent.sh: unknown route $route" >&2; exit 2 ;;
esac
command -v node >/dev/null || case "$route" in tts-*) echo "SKIP: node not installed" >&2; exit 77 ;; esac
source "$here/../audio/pulse-env.sh"
source "$here/service-start.sh"
[ "$route" = tray ] && export DBUS_SESSION_BUS_ADDRESS=$bus

log="$XDG_STATE_HOME/Murla/murla.ndjson"
tts="$HOME/.claude/tts"
mkdir -p "$tts"
export TTS_STANDIN_REQUEST_LOG="$PA_DIR/requests.ndjson"
export NARRATE_ROUTE=$route
printf '%s\n' '{"captions": true, "speed": 1.2}' >"$tts/state.json"

rec="$PA_DIR/recording.raw"
parec -d nullsink.monitor --latency-msec=20 --rate=24000 --channels=1 --format=s16le --raw >"$rec" &
REC_PID=$!

# The session exists before the service starts, as when a user opens Murla
# beside a running agent.
python3 "$here/narrate_agent_driver.py" prepare "$agent" "$PA_DIR" || exit 1

# What the route needs beside the service, each ended by its pid on exit.
extra=()
case "$route" in
  tts-short|tts-sub)
    # The `tts` command as install-user.sh puts it on the PATH.
    mkdir -p "$PA_DIR/bin"
    ln -s "$here/../../companion/bin/tts" "$PA_DIR/bin/tts"
    export PATH="$PA_DIR/bin:$PATH" ;;
  tray)
    # A stand-in aider: a script run by that name in the project folder.
    mkdir -p "$PA_DIR/standin"
    printf '#!/bin/sh\nwhile :; do sleep 1; done\n' >"$PA_DIR/standin/aider"
    chmod +x "$PA_DIR/standin/aider"
    project=$(python3 "$here/narrate_agent_driver.py" project "$agent" "$PA_DIR")
    (cd "$project" && exec setsid "$PA_DIR/standin/aider" --no-auto-commits) &
    extra+=($!)
    # The panel's side of the tray, there before the service registers its
    # icon. It clicks the row of this run's folder: any other aider of the
    # user (another test's, say) has a row of its own in the same list.
    "$NARRATE_TRAY_CLICK" "[AID]  ${project##*/}" "$PA_DIR/tray-click.out" 2>/dev/null &
    extra+=($!)
    # The tray looks for the panel once, as it starts: on a busy machine the
    # panel may not be up yet, so the service waits until it says so.
    for _ in $(seq 600); do
      grep -q '^watching' "$PA_DIR/tray-click.out" 2>/dev/null && break
      sleep 0.1
    done ;;
esac

start_service "$murla"
end_extra() {
  for pid in "${extra[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null; done
  for pid in "${extra[@]}"; do wait "$pid" 2>/dev/null; done
}
trap 'kill "$MURLA_PID" 2>/dev/null && wait "$MURLA_PID" 2>/dev/null; end_extra; pa_cleanup' EXIT

python3 "$here/narrate_agent_driver.py" run "$agent" "$PA_DIR" "$murla"
status=$?
if [ $status -ne 0 ]; then
  echo "--- service log" >&2
  tail -n 40 "$log" >&2
  tail -n 20 "$PA_DIR/murla.out" >&2
  echo "--- requests" >&2
  cat "$TTS_STANDIN_REQUEST_LOG" >&2 2>/dev/null
  [ -f "$PA_DIR/tray-click.out" ] && { echo "--- tray" >&2; cat "$PA_DIR/tray-click.out" >&2; }
fi
exit $status
