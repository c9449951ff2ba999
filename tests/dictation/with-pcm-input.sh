#!/usr/bin/env bash
# with-pcm-input.sh -- COMMAND [ARGS ...]
# Runs COMMAND with TTS_STT_INPUT_PCM naming raw 16 kHz mono 16-bit PCM: the
# samples of the dictation fixture hello-world.wav, taken out of it with sox
# into the temporary folder. Exit status: COMMAND's; 77 without sox.
set -u
[ "${1:-}" = "--" ] && shift
command -v sox >/dev/null || { echo "SKIP: sox is not installed (Debian package sox)" >&2; exit 77; }
repo=$(cd "$(dirname "$0")/../.." && pwd)
pcm=$(mktemp "${TMPDIR:-/tmp}/murla-pcm.XXXXXX")
trap 'rm -f "$pcm"' EXIT
sox "$repo/tasks/fixtures/dictation/hello-world.wav" -t raw -r 16000 -c 1 -b 16 -e signed-integer -L "$pcm" || exit 1
TTS_STT_INPUT_PCM="$pcm" "$@"
