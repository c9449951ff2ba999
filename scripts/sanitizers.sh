#!/usr/bin/env bash
# Builds into build-asan (AddressSanitizer + UndefinedBehaviorSanitizer) or
# build-tsan (ThreadSanitizer) and runs the tests there.
#   scripts/sanitizers.sh asan   # every CTest test
#   scripts/sanitizers.sh tsan   # unit tests and self-tests; Qt itself is not
#                                # instrumented, so reports inside Qt threads
#                                # (QDBusConnection, posted events) are noise
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-asan}
"$root/scripts/install-deps.sh"
case "$kind" in
  asan) flags="-fsanitize=address,undefined -fno-omit-frame-pointer" ;;
  tsan) flags="-fsanitize=thread -O1" ;;
  *) echo "usage: $0 asan|tsan" >&2; exit 2 ;;
esac
build="$root/build-$kind"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="${flags%% -*}" >/dev/null
cmake --build "$build" -j"$(nproc)"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=0
export TSAN_OPTIONS="halt_on_error=0 report_signal_unsafe=0"
cd "$build"
if [ "$kind" = asan ]; then
  ctest --output-on-failure -j"$(nproc)"
else
  status=0
  "$root/tests/scratch-env" -- ./tests/murla_unit_tests 2>&1 | tee "$build/tsan-unit.log" | tail -n 3 || status=1
  grep -v '^#' "$root/selftest/switches.tsv" | awk -F'\t' '$6=="yes"{print $1}' | while read -r s; do
    (cd "$root" && "$root/tests/scratch-env" "$s=1" -- "$build/murla") >"$build/tsan-$s.log" 2>&1 || echo "$s failed"
  done
  echo "ThreadSanitizer reports: $(cat "$build"/tsan-*.log | grep -c 'WARNING: ThreadSanitizer' || true)"
  exit $status
fi
