#!/usr/bin/env bash
# with-mic.sh -- COMMAND [ARGS ...]
# Runs COMMAND with a microphone that has a clock: a private PulseAudio
# server (pulse-env.sh) with a null sink "micsink" of 16 kHz mono 16-bit
# audio whose monitor the default source "mic" remaps (Qt lists no monitor
# as an input, and a pipe source has no clock of its own). A signal plays
# into micsink all the while, so the microphone hears it:
#   MIC_SIGNAL=tone  a 440 Hz sine (the default)
#   MIC_SIGNAL=ramp  sample n holds n modulo 65536, so a recording tells
#                    which stretch of the signal it holds, sample for sample
#   MIC_SIGNAL=speech  the dictation fixture hello-world.wav over and over
# MIC_SIGNAL_SECONDS sets its length (120).
#
# An idle null sink renders in blocks of up to two seconds, and a new
# recording waits for the block under way before its first sample. A
# microphone answers within milliseconds, so a low-latency recording of the
# monitor is kept open for the whole run: the sink then renders in small
# blocks and every recording starts at once, as on real hardware.
#
# Exit status: COMMAND's; 77 (skipped) without PulseAudio, sox or python3.
set -u
[ "${1:-}" = "--" ] && shift
here=$(cd "$(dirname "$0")" && pwd)
for tool in sox paplay python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
. "$here/pulse-env.sh"

mic_pids=()
mic_cleanup() {
  for pid in "${mic_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${mic_pids[@]}"; do wait "$pid" 2>/dev/null; done
  pa_cleanup
}
trap mic_cleanup EXIT

pactl load-module module-null-sink sink_name=micsink format=s16le rate=16000 channels=1 >/dev/null || exit 1
pactl load-module module-remap-source source_name=mic master=micsink.monitor \
  source_properties=device.description=Test-microphone >/dev/null || exit 1
pactl set-default-source mic

parec --latency-msec=10 -d micsink.monitor >"$PA_DIR/keeper.raw" &
mic_pids+=($!)
# Ready once the keeper's first samples arrive.
for _ in $(seq 1 200); do
  [ -s "$PA_DIR/keeper.raw" ] && break
  sleep 0.05
done

seconds=${MIC_SIGNAL_SECONDS:-120}
signal="$PA_DIR/signal.wav"
case "${MIC_SIGNAL:-tone}" in
  tone) sox -n -r 16000 -c 1 -b 16 "$signal" synth "$seconds" sine 440 vol 0.5 || exit 1 ;;
  ramp)
    python3 - "$signal" "$seconds" <<'PY' || exit 1
import array, sys, wave
n = int(float(sys.argv[2]) * 16000)
samples = array.array("h", ((i & 0xFFFF) - 0x10000 if (i & 0xFFFF) >= 0x8000 else (i & 0xFFFF) for i in range(n)))
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(16000)
    w.writeframes(samples.tobytes())
PY
    ;;
  speech)
    sox "$here/../../tasks/fixtures/dictation/hello-world.wav" -r 16000 -c 1 -b 16 "$signal" repeat "$seconds" || exit 1 ;;
  *) echo "with-mic.sh: unknown MIC_SIGNAL ${MIC_SIGNAL}" >&2; exit 2 ;;
esac
paplay -d micsink "$signal" &
mic_pids+=($!)
for _ in $(seq 1 100); do
  pactl list short sink-inputs 2>/dev/null | grep -q . && break
  sleep 0.05
done
"$@"
