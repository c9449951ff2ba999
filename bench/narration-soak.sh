#!/usr/bin/env bash
# The service narrating without pause, its memory per reply
# (bench/narration_soak.py). Run inside tests/scratch-env:
#   tests/scratch-env [SOAK_WRAP="heaptrack -o FILE"] [SOAK_AGENT=gemini] [SOAK_REPLIES=N] -- \
#     bench/narration-soak.sh build/murla [minutes] [sessions] [pulse]
# A growing Gemini session against a Claude Code one, 125 replies each:
#   tests/scratch-env SOAK_AGENT=gemini SOAK_REPLIES=125 -- bench/narration-soak.sh build/murla 30 1
#   tests/scratch-env SOAK_AGENT=claude-code SOAK_REPLIES=125 -- bench/narration-soak.sh build/murla 30 1
# With "pulse" the service plays into a private PulseAudio null sink, as on a
# desktop; without, into its silent output.
set -u
murla=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
if [ "${4:-}" = pulse ]; then
  home=$HOME
  source "$here/../tests/audio/pulse-env.sh"
  export HOME=$home  # the scratch home, not the sound server's
  for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || { echo "the private PulseAudio did not start" >&2; exit 1; }
fi
python3 "$here/narration_soak.py" "$murla" "${2:-15}" "${3:-5}"
