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
  for s in $(grep -v '^#' "$root/selftest/switches.tsv" | awk -F'\t' '$6=="yes"{print $1}'); do
    if ! (cd "$root" && "$root/tests/scratch-env" "$s=1" -- "$build/murla") >"$build/tsan-$s.log" 2>&1; then
      echo "$s failed"
      status=1
    fi
  done
  # Qt is not instrumented, so reports that stay inside Qt are noise; a report
  # with a frame in our own sources fails the run.
  python3 - "$root" "$build"/tsan-*.log <<'PY' || status=1
import re, sys
root = sys.argv[1].rstrip("/") + "/"
total = ours = 0
for path in sys.argv[2:]:
    text = open(path, encoding="utf-8", errors="replace").read()
    for report in re.findall(r"WARNING: ThreadSanitizer.*?(?=\n==================|\Z)", text, re.S):
        total += 1
        frames = [l for l in report.splitlines() if re.match(r"\s+#\d+ ", l) and root in l]
        if frames:
            ours += 1
            print(f"{path}: {report.splitlines()[0]}")
            print("\n".join(frames[:6]))
print(f"ThreadSanitizer reports: {total}, naming our code: {ours}")
sys.exit(1 if ours else 0)
PY
  exit $status
fi
