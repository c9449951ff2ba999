#!/usr/bin/env bash
# without-mic.sh -- COMMAND [ARGS ...]
# Runs COMMAND against a private PulseAudio server that has no input device
# (its only source is the null sink's monitor), with
# MURLA_EXPECT_NO_MICROPHONE=1. Exit status: COMMAND's; 77 without PulseAudio.
set -u
[ "${1:-}" = "--" ] && shift
. "$(cd "$(dirname "$0")/.." && pwd)/audio/pulse-env.sh"
pactl set-default-source nullsink.monitor
MURLA_EXPECT_NO_MICROPHONE=1 "$@"
