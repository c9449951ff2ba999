#!/usr/bin/env bash
# Configures and builds into ./build, tests and benchmarks included, without
# debugging information (a quarter of the build's time; configure a build of
# your own with -DMURLA_DEBUG_INFO=ON, the default, to step through). Installs
# nothing: ./test.sh and ./run.sh set the machine up first
# (scripts/install-deps.sh, with --tests for ./test.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# One job per core unless CMAKE_BUILD_PARALLEL_LEVEL (CMake's own setting)
# asks for fewer or more, as on a shared machine.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
case "$jobs" in
  ''|*[!0-9]*|0) echo "build.sh: CMAKE_BUILD_PARALLEL_LEVEL must be a whole number of jobs (1 or more), not '$jobs'" >&2; exit 2 ;;
esac
if ! cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURLA_DEBUG_INFO=OFF >/dev/null; then
  echo "build.sh: configuring failed; scripts/install-deps.sh --tests installs the packages the build needs" >&2
  exit 1
fi
cmake --build "$root/build" -j"$jobs"
