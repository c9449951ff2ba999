#!/usr/bin/env bash
# Configures and builds into ./build, tests and benchmarks included. Installs
# nothing: ./test.sh and ./run.sh set the machine up first
# (scripts/install-deps.sh, with --tests for ./test.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
if ! cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; then
  echo "build.sh: configuring failed; scripts/install-deps.sh --tests installs the packages the build needs" >&2
  exit 1
fi
cmake --build "$root/build" -j"$jobs"
