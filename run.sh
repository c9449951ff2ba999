#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the program (only what running it
# needs, in build-run/), installs it for this user under ~/.local and starts
# the service in the foreground. When the service already runs, the new
# launch hands over to it and ends.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build="$root/build-run"
prefix="$HOME/.local"

# One job per core unless CMAKE_BUILD_PARALLEL_LEVEL (CMake's own setting)
# asks for fewer or more, as on a shared machine.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
case "$jobs" in
  ''|*[!0-9]*|0) echo "run.sh: CMAKE_BUILD_PARALLEL_LEVEL must be a whole number of jobs (1 or more), not '$jobs'" >&2; exit 2 ;;
esac
"$root/scripts/install-deps.sh"
# Configured once; after that Ninja re-runs CMake itself when a list changes.
if [ ! -f "$build/build.ninja" ]; then
  echo "run.sh: configuring $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURLA_DEBUG_INFO=OFF -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" --target murla murla-autostart-entry -j"$jobs"
"$root/scripts/install-user.sh" "$build" "$prefix"

# The service in the foreground, or a hand-over to the one already running.
exec "$root/scripts/start-service.sh" "$prefix" "$@"
