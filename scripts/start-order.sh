#!/usr/bin/env bash
# start-order.sh [PROGRAM]
# Rewrites app/start-order.txt: the program's own functions that a start
# runs, by their link names, then those that attaching sessions adds. The
# link puts them side by side in that order at the head of the program's code
# (see the murla target in CMakeLists.txt), so that a start keeps a few
# hundred kilobytes of it resident rather than most of it, and a service
# following sessions only a few hundred more.
#
# The list comes from a build of its own (build-start-order/) whose functions
# report their first call (scripts/start-order-hook.c), started twice and
# followed for WAIT seconds (8 by default: past the first state tick, the
# speech worker's start and the dictation pill): once as the start benchmark
# runs it (Qt's offscreen platform, no session services) and once on a
# virtual X display with a session bus (the hot keys, the tray, the bus
# services), and a third time on the display with a sound server, where five
# sessions, each ending on a short reply, are attached through tts:// links,
# followed until the five replies were spoken and WAIT seconds more (what
# attaching, narrating and following add comes after the start's). Only
# functions that PROGRAM, the ordinary build (build/murla when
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
# Run from the scratch folder: whatever a step writes by a relative name
# goes with it. The list is the only file of the repository the script
# writes; any other that appears meanwhile fails the run, by name.
cd "$work"
untracked() { git -C "$repo" ls-files --others --exclude-standard | sort; }
untracked >"$work/untracked.before"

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

# A start, five sessions attached through links once the index has
# scanned, then WAIT seconds of following them.
cat >"$work/attach-start.py" <<'EOF'
import json, os, subprocess, sys, time
program, wait_seconds = sys.argv[1], float(sys.argv[2])
home = os.environ["HOME"]
config = os.path.join(os.environ["XDG_CONFIG_HOME"], "Murla")
os.makedirs(config, exist_ok=True)
with open(os.path.join(config, "defaults.json"), "w") as f:
    json.dump({"murla.firstRun.welcomeShown.v1": True}, f)
ids = []
for i in range(5):
    sid = "5e55%04d-0000-0000-0000-000000000005" % i
    cwd = "/work/order%d" % i
    folder = os.path.join(home, ".claude", "projects", "-" + cwd.lstrip("/").replace("/", "-"))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, sid + ".jsonl"), "w") as f:
        f.write(json.dumps({"type": "user", "uuid": "u-%d" % i, "sessionId": sid, "cwd": cwd,
                            "timestamp": "2026-06-06T10:00:00.000Z",
                            "message": {"role": "user", "content": "Start."}}) + "\n")
        # A short plain reply: the attach speaks it.
        f.write(json.dumps({"type": "assistant", "uuid": "a-%d" % i, "timestamp": "2026-06-06T10:00:01.000Z",
                            "message": {"id": "m-%d" % i, "role": "assistant",
                                        "content": [{"type": "text", "text": "The tests pass now."}]}}) + "\n")
    ids.append(sid)
# Where a link looks for the service.
socket = os.path.join(home, ".claude", "tts", "service.sock")
service = subprocess.Popen([program, "--service", "--socket", socket], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
time.sleep(3)
# The links are programs of their own: only the service is traced.
link_env = {k: v for k, v in os.environ.items() if k != "MURLA_START_TRACE"}
for sid in ids:
    subprocess.run([program, "tts://session/" + sid], env=link_env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=20)
# Followed until the five replies were heard (a minute at most), then for
# the wait: the speech's last passes and the idle after it.
log = os.path.join(os.environ["XDG_STATE_HOME"], "Murla", "murla.ndjson")
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        with open(log, errors="replace") as f:
            if sum('"chunk finished"' in line for line in f) >= len(ids):
                break
    except OSError:
        pass
    time.sleep(0.2)
else:
    sys.exit("start-order: the attached sessions' replies were not heard")
time.sleep(wait_seconds)
service.terminate()
service.wait(20)
EOF

echo "start-order: offscreen start (${wait_seconds} s)" >&2
"$repo/tests/scratch-env" MURLA_START_TRACE="$work/offscreen.trace" -- \
  "$work/one-start.sh" "$program" "$wait_seconds"
echo "start-order: start on a virtual X display with a session bus (${wait_seconds} s)" >&2
"$repo/tests/scratch-env" MURLA_START_TRACE="$work/x11.trace" -- "$repo/tests/with-x11.sh" -- \
  dbus-run-session -- "$work/one-start.sh" "$program" "$wait_seconds"

echo "start-order: five sessions attached on the display with a sound server (${wait_seconds} s)" >&2
"$repo/tests/scratch-env" MURLA_START_TRACE="$work/attach.trace" -- "$repo/tests/with-x11.sh" --trayer -- \
  "$repo/bench/with-pulse.sh" -- dbus-run-session -- python3 "$work/attach-start.py" "$program" "$wait_seconds"

python3 - "$program" "$ordinary" "$repo/app/start-order.txt" "$work/offscreen.trace" "$work/x11.trace" \
  "$work/attach.trace" <<'EOF'
import re
import subprocess
import sys

program, ordinary, target = sys.argv[1], sys.argv[2], sys.argv[3]
# The start's traces, then the attach's: its functions the start ran are
# the start's.
groups = [sys.argv[4:6], sys.argv[6:]]
# Function starts of the traced program by address, each with every name it
# has there (aliases: the ordinary build may call it by any of them).
by_address = {}
nm = subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True, check=True).stdout
for line in nm.splitlines():
    parts = line.split()
    if len(parts) == 3 and parts[1] in "TtWw":
        by_address.setdefault(int(parts[0], 16), []).append(parts[2])


def traced(paths):
    names = set()
    for path in paths:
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
                names.update(n for n in aliases if not n.startswith("__cyg_profile"))
    if not names:
        sys.exit("start-order: %s name no function of %s" % (" and ".join(paths), program))
    return names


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


ordinary_symbols = subprocess.run(["nm", "--defined-only", "--format=just-symbols", ordinary],
                                  capture_output=True, text=True, check=True).stdout.split()
lines, placed = [], set()
for paths in groups:
    wanted = {original(n) for n in traced(paths)}
    group = sorted({s for s in ordinary_symbols if original(s) in wanted} - placed)
    placed.update(group)
    lines += group
with open(target, "w") as f:
    f.write("".join(n + "\n" for n in lines))
print("start-order: %d functions and their copies written to %s" % (len(lines), target), file=sys.stderr)
EOF
strays=$(untracked | comm -13 "$work/untracked.before" -)
if [ -n "$strays" ]; then
  echo "start-order: files appeared in the repository during the run: $strays" >&2
  exit 1
fi
