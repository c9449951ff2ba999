#!/usr/bin/env bash
# The running service measured from outside (bench/service_road.py): the
# latency of the whole road into a recorded PulseAudio null sink, then the
# cost of five attached idle sessions. Run inside tests/scratch-env:
#   tests/scratch-env -- bench/service-road.sh build/murla [runs] [idle seconds]
set -u
murla=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
runs=${2:-10}
seconds=${3:-60}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/audio/pulse-env.sh"
export ROAD_RECORDING="$PA_DIR/recording.raw"
parec -d nullsink.monitor --latency-msec=5 --rate=24000 --channels=1 --format=s16le --raw >"$ROAD_RECORDING" &
REC_PID=$!
status=0
echo "== whole road: transcript write() to sound"
HOME="$PA_DIR/home-latency" python3 "$here/service_road.py" latency "$murla" "$runs" || status=1
kill "$REC_PID" 2>/dev/null; wait "$REC_PID" 2>/dev/null; REC_PID=
echo "== five attached idle sessions"
HOME="$PA_DIR/home-idle" python3 "$here/service_road.py" idle "$murla" "$seconds" || status=1
exit $status
