#!/usr/bin/env bash
# Builds into build-asan (AddressSanitizer + UndefinedBehaviorSanitizer) or
# build-tsan (ThreadSanitizer) and runs the tests there. Installs nothing
# (scripts/install-deps.sh --tests does).
#   scripts/sanitizers.sh asan   # every CTest test
#   scripts/sanitizers.sh tsan   # unit tests and self-tests; Qt itself is not
#                                # instrumented, so reports inside Qt threads
#                                # (QDBusConnection, posted events) are noise
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-asan}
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
# Some tests fork a child that starts a queue thread (a file-size limit is
# per process); the sanitizer refuses that unless told otherwise.
export TSAN_OPTIONS="halt_on_error=0 report_signal_unsafe=0 die_after_fork=0"
cd "$build"
if [ "$kind" = asan ]; then
  ctest --output-on-failure -j"$(nproc)"
else
  status=0
  "$root/tests/scratch-env" -- ./tests/murla_unit_tests 2>&1 | tee "$build/tsan-unit.log" | tail -n 3 || status=1
  for s in $(grep -v '^#' "$root/selftest/switches.tsv" | awk -F'\t' '$6=="yes"{print $1}'); do
    (cd "$root" && "$root/tests/scratch-env" "$s=1" -- "$build/murla") >"$build/tsan-$s.log" 2>&1
    case $? in
      0|77) ;;  # 77: the suite cannot run here (skipped)
      *) echo "$s failed"; status=1 ;;
    esac
  done
  # Qt is not instrumented, so races it has with itself are noise (a Qt call
  # made from our code still shows our frames further down). A report counts
  # as ours when one of its racing accesses happens in our sources: the first
  # frame of the access that is neither the sanitizer's nor a standard
  # library template lies in this tree. Those fail the run.
  python3 - "$root" "$build"/tsan-*.log <<'PY' || status=1
import re, sys
root = sys.argv[1].rstrip("/") + "/"
total = ours = 0
ACCESS = re.compile(r"^  (?:(?:Previous )?(?:[Ww]rite|[Rr]ead|[Aa]tomic \w+) of size|Location is heap block)")
FRAME = re.compile(r"^\s+#\d+ ")
for path in sys.argv[2:]:
    text = open(path, encoding="utf-8", errors="replace").read()
    for report in re.findall(r"WARNING: ThreadSanitizer.*?(?=\n==================|\Z)", text, re.S):
        total += 1
        where = []
        frames = None
        for line in report.splitlines():
            if ACCESS.match(line):
                frames = []
                where.append(frames)
            elif frames is not None and FRAME.match(line):
                frames.append(line)
            elif frames is not None and line.strip() == "":
                frames = None
        def first_real(stack):
            for f in stack:
                if "libtsan" in f or "/usr/include/" in f:
                    continue
                return f
            return ""
        culprits = [first_real(s) for s in where if root in first_real(s)]
        if culprits:
            ours += 1
            print(f"{path}: {report.splitlines()[0]}")
            print("\n".join(culprits))
print(f"ThreadSanitizer reports: {total}, with a racing access in our code: {ours}")
sys.exit(1 if ours else 0)
PY
  exit $status
fi
