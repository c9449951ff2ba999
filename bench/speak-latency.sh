#!/usr/bin/env bash
# Speak-selection measured from outside (bench/speak_latency.py): the speak
# hot key typed on a private X server to the first sound of a 300-character
# selection in a recorded PulseAudio null sink, against the floor measured
# in the same run (espeak-ng alone, then its WAV played), rounds interleaved.
# Run inside tests/scratch-env:
#   tests/scratch-env -- bench/speak-latency.sh build/murla build/tests/murla-selection-owner [rounds]
set -u
murla=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
owner=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
rounds=${3:-7}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/audio/pulse-env.sh"
export SPEAK_RECORDING="$PA_DIR/recording.raw"
parec -d nullsink.monitor --latency-msec=5 --rate=24000 --channels=1 --format=s16le --raw >"$SPEAK_RECORDING" &
REC_PID=$!
"$here/../tests/with-x11.sh" -- python3 "$here/speak_latency.py" "$murla" "$owner" "$rounds"
