#!/usr/bin/env bash
# sink-gtest.sh <test binary> <gtest filter>: runs the unit tests the filter
# names against a private PulseAudio server (pulse-env.sh), ended with them.
# Exit status: the tests'; 77 without PulseAudio.
set -u
binary=${1:?usage: sink-gtest.sh <test binary> <gtest filter>}
filter=${2:?usage: sink-gtest.sh <test binary> <gtest filter>}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/pulse-env.sh"
"$binary" --gtest_filter="$filter"
