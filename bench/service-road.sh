#!/usr/bin/env bash
# The running service measured from outside (bench/service_road.py), each
# figure beside its floor from the same run: transcript write() to the first
# sound in a recorded PulseAudio null sink, idle attached sessions beside a
# bare Qt application, and the start to the socket accepting. Run inside
# tests/scratch-env:
#   tests/scratch-env -- bench/service-road.sh build/murla [rounds] [idle seconds] [idle session counts] [parts]
# parts: a comma-separated choice of road, idle, start and spoken (idle after
# speaking: five sessions, rounds and idle seconds as given; all four when
# left out), and desktop: a user's idle after speaking, best run inside
# tests/with-x11.sh --trayer --wm --wallpaper (rounds and idle seconds as given;
# ROAD_SETTLE seconds to settle first, 20 unless set; ROAD_PROCESSES short
# processes a minute beside in its second window, 600 unless set;
# ROAD_BEFORE=PROGRAM runs an unchanged build beside in every round), and
# history: a ROAD_HISTORY_MB (20) Aider history and Cline task attached, the
# anonymous memory 6 s later (rounds as given; ROAD_BEFORE as above).
# ROAD_KEEP_SMAPS=DIR keeps each measured process's smaps and thread names at the end of its idle.
# The bare Qt application is build/bench/bare_qt_app beside the program.
set -u
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  # A desktop session has a session bus: the service publishes on it.
  exec dbus-run-session -- "$0" "$@"
fi
murla=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
bare=$(dirname "$murla")/bench/bare_qt_app
rounds=${2:-10}
seconds=${3:-60}
counts=${4:-5,50}
parts=,${5:-road,idle,start,spoken},
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bare" ] || { echo "missing $bare (build the bare_qt_app target)" >&2; exit 1; }
source "$here/../tests/audio/pulse-env.sh"
# A null sink of the road's own that never rewinds (a rewind when a stream
# starts would put samples twice into the recording), made the default; a
# silent stream keeps it rendering in small blocks all the while, so a sound
# reaches the recording of its monitor as soon as it is mixed.
pactl load-module module-null-sink sink_name=roadsink norewinds=1 >/dev/null || exit 1
pactl set-default-sink roadsink
export ROAD_SINK=roadsink
pacat --playback -d roadsink --rate=24000 --channels=1 --format=s16le --latency-msec=10 </dev/zero 2>/dev/null &
KEEP_PID=$!
trap 'kill "$KEEP_PID" 2>/dev/null; wait "$KEEP_PID" 2>/dev/null; pa_cleanup' EXIT
status=0
if [[ $parts == *,road,* ]]; then
  echo "== whole road: transcript write() to first sound, $rounds interleaved rounds ($(cut -d' ' -f1-3 /proc/loadavg) load)"
  HOME="$PA_DIR/home-road" python3 "$here/service_road.py" road "$murla" "$rounds" || status=1
fi
if [[ $parts == *,idle,* ]]; then
  HOME="$PA_DIR/home-idle" python3 "$here/service_road.py" idle "$murla" "$bare" "$seconds" "$counts" || status=1
fi
if [[ $parts == *,start,* ]]; then
  HOME="$PA_DIR/home-start" python3 "$here/service_road.py" start "$murla" "$bare" "$rounds" || status=1
fi
if [[ $parts == *,desktop,* ]]; then
  HOME="$PA_DIR/hd" python3 "$here/service_road.py" desktop "$murla" "$seconds" "$rounds" \
    "${ROAD_SETTLE:-20}" "${ROAD_PROCESSES:-600}" "${ROAD_BEFORE:-}" || status=1
fi
if [[ $parts == *,history,* ]]; then
  HOME="$PA_DIR/hh" python3 "$here/service_road.py" history "$murla" "$rounds" "${ROAD_HISTORY_MB:-20}" 6 \
    "${ROAD_BEFORE:-}" || status=1
fi
if [[ $parts == *,spoken,* ]]; then
  HOME="$PA_DIR/home-spoken" python3 "$here/service_road.py" spoken "$murla" "$seconds" "$rounds" || status=1
fi
exit $status
