#!/usr/bin/env bash
# Builds and runs every benchmark program (bench/*.cpp) in a scratch home.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
status=0
for b in "$root"/build/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$root/tests/scratch-env" -- "$b" || status=1
done
echo "== playback (audio queue on the silent output and a PulseAudio null sink)"
"$root/tests/scratch-env" -- "$root/tests/audio/playback_bench.sh" "$root/build/tests/murla-play-queue" 5 || status=1
echo "== the control socket: lines per second and write-to-dispatch times, with and without a flood"
"$root/tests/scratch-env" -- "$root/build/tests/murla-ipc-load" --figures || status=1
echo "== the running service: transcript write() to sound, and five idle attached sessions"
"$root/tests/scratch-env" -- "$root/bench/service-road.sh" "$root/build/murla" 10 60 || status=1
exit $status
