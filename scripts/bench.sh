#!/usr/bin/env bash
# Builds and runs every benchmark program (bench/*.cpp) in a scratch home.
# Each heading shows the machine's load average as the benchmark starts:
# the figures are meant for a quiet machine. Those that need a sound server,
# a microphone or an X server start private ones of their own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
status=0
load() { echo "(load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores)"; }
for b in "$root"/build/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b") $(load)"
  "$root/tests/scratch-env" -- "$b" || status=1
done
echo "== playback (audio queue on the silent output and a PulseAudio null sink) $(load)"
"$root/tests/scratch-env" -- "$root/tests/audio/playback_bench.sh" "$root/build/tests/murla-play-queue" 5 || status=1
echo "== under load: two busy processes per core beside the search and the history replay $(load)"
for b in bench_session_search bench_history_replay; do
  "$root/tests/scratch-env" BENCH_LOAD=2 -- "$root/build/bench/$b" || status=1
done
echo "== the control socket: lines per second and write-to-dispatch times, with and without a flood $(load)"
"$root/tests/scratch-env" -- "$root/build/tests/murla-ipc-load" --figures || status=1
echo "== the running service: write() to first sound, idle attached sessions, the start (each beside its floor) $(load)"
"$root/tests/scratch-env" -- "$root/bench/service-road.sh" "$root/build/murla" 10 60 5,50 || status=1
echo "== a 10 MB assistant reply: memory before it, at its peak and 10 s after a clear, and the CPU it costs $(load)"
"$root/tests/scratch-env" -- python3 "$root/bench/big_reply.py" "$root/build/murla" 10 || status=1
echo "== a long reply spoken with the caption window shown: the service's CPU $(load)"
"$root/tests/scratch-env" -- "$root/bench/caption-speaking.sh" 30 3 ${CAPTION_REFERENCE:+"$CAPTION_REFERENCE"} "$root/build/murla" || status=1
echo "== a tts:// link handed to the running service, beside a bare hand-off, with 2,000 indexed sessions $(load)"
"$root/tests/scratch-env" -- python3 "$root/bench/handoff.py" "$root/build/murla" 15 2000 || status=1
echo "== speak-selection: the hot key to the first sound of a 300-character selection $(load)"
"$root/tests/scratch-env" -- "$root/bench/speak-latency.sh" "$root/build/murla" "$root/build/tests/murla-selection-owner" 7 || status=1
exit $status
