#!/usr/bin/env bash
# start-order.sh [PROGRAM]
# Rewrites app/start-order.txt: the program's own functions that a start
# runs, by their link names. The link puts them side by side at the head of
# the program's code (see the murla target in CMakeLists.txt), so that a start
# keeps a few hundred kilobytes of it resident rather than most of it.
#
# The list comes from a build of its own (build-start-order/) whose functions
# report their first call (scripts/start-order-hook.c), started twice and
# followed for WAIT seconds (8 by default: past the first state tick, the
# speech worker's start and the dictation pill): once as the start benchmark
# runs it (Qt's offscreen platform, no session services) and once on a
# virtual X display with a session bus (the hot keys, the tray, the bus
# services). Only functions that PROGRAM, the ordinary build (build/murla when
# left out), has out of line are kept: the traced build also has a copy of
# every inline function. Needs Xvfb and dbus-run-session.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
ordinary=$(readlink -f "${1:-$repo/build/murla}")
[ -x "$ordinary" ] || { echo "start-order.sh: no program at $ordinary (build it first)" >&2; exit 2; }
build=$repo/build-start-order
wait_seconds=${WAIT:-8}
jobs=${JOBS:-$(nproc)}

mkdir -p "$build"
cc -O2 -fPIC -c "$repo/scripts/start-order-hook.c" -o "$build/start-order-hook.o"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-finstrument-functions" \
  -DCMAKE_EXE_LINKER_FLAGS="$build/start-order-hook.o" >/dev/null
cmake --build "$build" -j "$jobs" --target murla >/dev/null
program=$build/murla

work=$(mktemp -d "${TMPDIR:-/tmp}/murla-start-order.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One start, ended by SIGTERM after the wait.
cat >"$work/one-start.sh" <<'EOF'
#!/usr/bin/env bash
set -u
program=$1; wait_seconds=$2
mkdir -p "$XDG_CONFIG_HOME/Murla"
# A returning user: the welcome window was seen before.
echo '{"murla.firstRun.welcomeShown.v1": true}' >"$XDG_CONFIG_HOME/Murla/defaults.json"
"$program" --service --socket "$XDG_RUNTIME_DIR/start-order.sock" >/dev/null 2>&1 &
pid=$!
sleep "$wait_seconds"
kill -TERM "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit 0
EOF
chmod +x "$work/one-start.sh"

echo "start-order: offscreen start (${wait_seconds} s)" >&2
"$repo/tests/scratch-env" MURLA_START_TRACE="$work/offscreen.trace" -- \
  "$work/one-start.sh" "$program" "$wait_seconds"
echo "start-order: start on a virtual X display with a session bus (${wait_seconds} s)" >&2
"$repo/tests/scratch-env" MURLA_START_TRACE="$work/x11.trace" -- "$repo/tests/with-x11.sh" -- \
  dbus-run-session -- "$work/one-start.sh" "$program" "$wait_seconds"

python3 - "$program" "$ordinary" "$repo/app/start-order.txt" "$work/offscreen.trace" "$work/x11.trace" <<'EOF'
import re
import subprocess
import sys

program, ordinary, target, traces = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
# Function starts of the traced program by address, each with every name it
# has there (aliases: the ordinary build may call it by any of them).
by_address = {}
nm = subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True, check=True).stdout
for line in nm.splitlines():
    parts = line.split()
    if len(parts) == 3 and parts[1] in "TtWw":
        by_address.setdefault(int(parts[0], 16), []).append(parts[2])
names, seen = [], set()
for path in traces:
    # A child between fork and exec writes here too; a line it broke is skipped.
    with open(path, errors="replace") as f:
        for line in f:
            obj, _, offset = line.rstrip("\n").rpartition("|")
            if obj and not obj.endswith("/murla"):
                continue  # a function of a library or module
            try:
                aliases = by_address.get(int(offset, 16), [])
            except ValueError:
                continue
            for name in aliases:
                if name not in seen and not name.startswith("__cyg_profile"):
                    seen.add(name)
                    names.append(name)
if not names:
    sys.exit("start-order: the traces name no function of %s" % program)
# The ordinary build has its own copies of some functions, named after them:
# specialised clones ("name.constprop.0", "name.isra.0"), split-off parts
# ("name.part.0"), the unlikely paths moved away from the function
# ("name.cold": error handling, throws, which a start takes for its failed
# grabs and missing services), and the thunks that reach a virtual function
# through a second base class, which the trace never sees. They go beside the
# function. A constructor or destructor is emitted as a complete-object (C1,
# D1) and a base-object (C2, D2) variant, one code for a class without
# virtual bases: one build calls the one, the other build its twin (a local
# clone of C2 in one unit, C1 in the trace), so the two count as one name.
clone = re.compile(r"(\.(?:constprop|isra|part|cold)(?:\.\d+)?)+$")
thunk = re.compile(r"^_ZT(?:h|v)(?:n?\d+_)+")
structor = re.compile(r"([CD])[12](?=[EI])")


def original(symbol):
    return structor.sub(r"\1*", thunk.sub("_Z", clone.sub("", symbol)))


wanted = {original(n) for n in names}
ordinary_symbols = subprocess.run(["nm", "--defined-only", "--format=just-symbols", ordinary],
                                  capture_output=True, text=True, check=True).stdout.split()
lines = sorted({s for s in ordinary_symbols if original(s) in wanted})
with open(target, "w") as f:
    f.write("".join(n + "\n" for n in lines))
print("start-order: %d functions and their copies written to %s" % (len(lines), target), file=sys.stderr)
EOF
