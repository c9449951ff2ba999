#!/usr/bin/env bash
# The legacy player end to end: a real WAV through the real audio output into
# a private PulseAudio null sink (recorded and measured), its now-playing
# entry on MPRIS while it plays, exit status 0 once the file has been heard.
# Run under dbus-run-session.
#
#   player_e2e.sh <path to murla>
#
# Exit status: 0 pass, 1 fail, 77 skipped (no PulseAudio, sox or session bus).
set -u
murla=${1:?usage: player_e2e.sh <murla>}
here=$(cd "$(dirname "$0")" && pwd)
command -v sox >/dev/null || { echo "SKIP: sox not installed" >&2; exit 77; }
command -v gdbus >/dev/null && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "SKIP: no session bus" >&2; exit 77; }
bus=$DBUS_SESSION_BUS_ADDRESS
source "$here/pulse-env.sh"
export DBUS_SESSION_BUS_ADDRESS=$bus

wav="$PA_DIR/tone.wav"
sox -n -r 24000 -c 1 -b 16 "$wav" synth 3 sine 660 vol 0.5
# One round: the file played by the player while the sink is recorded and
# the bus watched. 0: passed; 1: a fault whatever the load (the player
# failed); 2: a fault a starved machine can cause (the entry missed on the
# bus, the player ended early, the tone not recorded whole).
play_round() {
  local round=$1 pid status seen
  local rec="$PA_DIR/recording-$round.wav"
  parec -d nullsink.monitor --latency-msec=10 --rate=24000 --channels=1 --format=s16le --file-format=wav "$rec" &
  REC_PID=$!
  sleep 0.5
  # What the player announces on the bus is kept from before it starts: on a
  # busy machine the asking below may not fit inside the file's 3 s, and a
  # loaded bus may hand the player its name a second or more late.
  local signals="$PA_DIR/mpris-signals-$round.txt"
  dbus-monitor --session "type='signal',path='/org/mpris/MediaPlayer2',member='PropertiesChanged'" >"$signals" 2>&1 &
  MON_PID=$!
  trap 'kill "$MON_PID" 2>/dev/null; pa_cleanup' EXIT
  for _ in $(seq 1 200); do [ -s "$signals" ] && break; sleep 0.05; done

  local start=$(date +%s%N)
  "$murla" "$wav" --title "Tone title" --artist "Tone artist" --snippet "a snippet" 2>"$PA_DIR/player.err" &
  pid=$!
  # Asked for as long as the player runs: the entry is there only while it plays.
  local meta=""
  while kill -0 "$pid" 2>/dev/null; do
    meta=$(gdbus call --session --dest org.mpris.MediaPlayer2.murla --object-path /org/mpris/MediaPlayer2 \
           --method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2.Player Metadata 2>/dev/null) && \
      [ -n "$meta" ] && break
    sleep 0.05
  done
  wait $pid; status=$?
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  sleep 1
  kill "$REC_PID" 2>/dev/null; wait "$REC_PID" 2>/dev/null; REC_PID=
  kill "$MON_PID" 2>/dev/null; wait "$MON_PID" 2>/dev/null
  trap pa_cleanup EXIT
  cat "$PA_DIR/player.err" >&2
  [ $status -eq 0 ] || { echo "FAIL: the player ended with status $status" >&2; return 1; }
  # The entry as asked for, or as the player announced it while it played.
  seen=$(printf '%s\n' "$meta"; cat "$signals")
  echo "$seen" | grep -q "Tone title" && echo "$seen" | grep -q "Tone artist" && echo "$seen" | grep -q "a snippet" || {
    echo "no now-playing entry on MPRIS while playing: $meta" >&2
    echo "--- the player's signals on the bus" >&2; head -c 4000 "$signals" >&2; return 2; }
  [ $ms -ge 2900 ] || { echo "a 3 s file ended the player after $ms ms" >&2; return 2; }
  python3 "$here/analyze_recording.py" --join-gaps "$rec" "3,660" || { echo "the tone was not heard whole" >&2; return 2; }
  return 0
}

# Real-time sound and a bus on a loaded machine: a round that failed while a
# process beside was kept off the processor is played again, up to four
# rounds; a fault in every round fails, and so does one in a round where
# nothing was starved.
rounds=4
for round in $(seq 1 $rounds); do
  watch_wakes_start "$PA_DIR/wakes-$round"
  play_round "$round"; result=$?
  watch_wakes_end
  [ $result -eq 0 ] && break
  [ $result -eq 1 ] && exit 1
  if ! machine_starved "$PA_DIR/wakes-$round"; then
    echo "FAIL: in round $round, and nothing beside was starved" >&2; exit 1
  fi
  [ "$round" -lt $rounds ] || { echo "FAIL: in every one of $rounds rounds" >&2; exit 1; }
  echo "round $round failed while the machine starved its processes; played again"
done

# The service loads its sound output module (the sound server's side) once
# there is something to hear, not at its start.
sock="$HOME/.claude/tts/service.sock"
log="$XDG_STATE_HOME/Murla/murla.ndjson"
mkdir -p "$(dirname "$sock")"
"$murla" --service --socket "$sock" 2>"$PA_DIR/service.err" &
spid=$!
# The service goes with the test on every path, a failure or a time-out too.
trap '[ -n "${spid:-}" ] && kill -9 "$spid" 2>/dev/null; pa_cleanup' EXIT
for _ in $(seq 1 1200); do [ -S "$sock" ] && break; sleep 0.05; done
sleep 1
if grep -q libmurla-audio-sink /proc/$spid/maps; then
  kill -9 $spid; echo "FAIL: the service loaded the audio output module at its start" >&2; exit 1
fi
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()); s.close()' \
  "$sock" "{\"cmd\":\"play\",\"proto\":1,\"wav\":\"$wav\",\"text\":\"tone\"}
"
for _ in $(seq 1 1200); do grep -q '"msg":"chunk finished"' "$log" && break; sleep 0.05; done
grep -q '"msg":"chunk finished"' "$log" || { kill -9 $spid; echo "FAIL: the service did not play the tone" >&2; exit 1; }
grep -q libmurla-audio-sink /proc/$spid/maps && grep '"msg":"audio output"' "$log" | grep -q "\"backend\":\"pulse\"" || {
  kill -9 $spid; echo "FAIL: the tone was not played through the sound server" >&2; exit 1; }
# Asked to end, the service ends by itself; a minute is only a hang guard.
# (An ended child stays a zombie until the shell reaps it, so kill -0 cannot
# tell; its status file is read once, as the reaping can come at any time.)
running() {
  local state
  state=$(grep -m1 '^State:' "/proc/$1/status" 2>/dev/null) || return 1
  case $state in *Z*) return 1 ;; esac
}
kill $spid
deadline=$((SECONDS + 60))
while running $spid && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
if running $spid; then
  echo "FAIL: the service did not end when asked to" >&2; exit 1
fi
wait $spid; spid=
echo "PASS: the file was heard whole, its entry was on MPRIS, the player exited 0 after $ms ms;"\
     "the service loaded the sound server's output with its first sound"
