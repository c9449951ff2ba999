#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Murla and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/install-deps.sh" --tests
"$root/scripts/build.sh"
# CTest runs one test per core unless CTEST_PARALLEL_LEVEL says otherwise.
jobs=${CTEST_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
cd "$root/build"
ctest --output-on-failure -j"$jobs" "$@"
