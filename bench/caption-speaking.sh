#!/usr/bin/env bash
# The service's CPU while a long reply is spoken with the caption window
# shown (bench/caption_speaking.py), on a private 1366x768 X server with a
# window manager and a painted background, a private PulseAudio null sink and a session bus; several
# builds side by side in interleaved rounds, the first being the reference,
# and the last again with the window closed.
# Run inside tests/scratch-env:
#   tests/scratch-env -- bench/caption-speaking.sh [seconds=30] [rounds=3] MURLA [OTHER_MURLA ...]
# e.g. an unchanged build first, then this one:
#   tests/scratch-env -- bench/caption-speaking.sh 30 3 /path/to/unchanged/build/murla build/murla
set -u
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-30}
rounds=${2:-3}
shift 2 || { echo "usage: caption-speaking.sh seconds rounds MURLA [OTHER_MURLA ...]" >&2; exit 2; }
[ $# -ge 1 ] || { echo "usage: caption-speaking.sh seconds rounds MURLA [OTHER_MURLA ...]" >&2; exit 2; }
builds=()
for b in "$@"; do builds+=("$(cd "$(dirname "$b")" && pwd)/$(basename "$b")"); done
command -v xdotool >/dev/null || { echo "SKIP: xdotool is not installed" >&2; exit 77; }
bus=$DBUS_SESSION_BUS_ADDRESS
source "$here/../tests/audio/pulse-env.sh"
# pulse-env.sh unsets the bus for the audio tests; the service here has one,
# as on a desktop.
export DBUS_SESSION_BUS_ADDRESS=$bus
"$here/../tests/with-x11.sh" --wm --wallpaper --screen 1366x768 -- python3 "$here/caption_speaking.py" "$seconds" "$rounds" "${builds[@]}"
