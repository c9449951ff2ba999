#!/usr/bin/env bash
# packager-build.sh SOURCE
# What a distribution's packager does: a copy of the sources built alone
# (-DBUILD_TESTING=OFF: no GoogleTest, no test programs), installed with
# DESTDIR into a staging folder, the copy and its build removed, and the
# staged program run from there. It must find its modules and its speech
# scripts beside itself: it speaks a text (the Kokoro script, espeak-ng
# here, through the uv runner), and the service decodes and plays what the
# script hands back (the sound file module). Run inside tests/scratch-env.
set -u
source=$1
work="$TMPDIR/packager"
stage="$work/stage"
log="$XDG_STATE_HOME/Murla/murla.ndjson"
sock="$HOME/.claude/tts/service.sock"
pid=
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && tail -n 20 "$log" >&2; [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; exit 1; }
wait_for() { for _ in $(seq 1 1200); do eval "$1" && return 0; sleep 0.05; done; return 1; }
command -v espeak-ng >/dev/null || { echo "SKIP: espeak-ng is not installed" >&2; exit 77; }

mkdir -p "$work/src"
tar -C "$source" --exclude='./build*' --exclude='./.git' -cf - . | tar -C "$work/src" -xf - || fail "copying the sources"
# Each source compiled on its own (no unity build): a source that compiles
# only because another one in its batch brought an include fails here. The
# build type None adds no flags, as a distribution's packaging passes its
# own: without optimisation or debugging data the separate compiles cost
# about what the batched ones of a developer's build do. Low priority and
# PACKAGER_JOBS jobs (the test declares as many processors to CTest): the
# other tests run meanwhile and keep their pace.
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=None -DMURLA_UNITY_BUILD=OFF -DBUILD_TESTING=OFF \
      -DCMAKE_INSTALL_PREFIX=/usr >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configure"; }
grep -qi gtest "$work/build/CMakeCache.txt" && fail "a build without tests still looked for GoogleTest"
nice -n 19 cmake --build "$work/build" -j"${PACKAGER_JOBS:-4}" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "build"; }
[ ! -e "$work/build/tests" ] || fail "a build without tests made the tests' folder"
DESTDIR="$stage" cmake --install "$work/build" >/dev/null || fail "install"
rm -rf "$work/src" "$work/build"

murla="$stage/usr/bin/murla"
[ -x "$murla" ] || fail "no program at $murla"
grep -qx 'Exec=/usr/bin/murla %u' "$stage/usr/share/applications/murla.desktop" || fail "the desktop entry does not run /usr/bin/murla"
"$murla" --version >/dev/null || fail "--version"

"$murla" >"$TMPDIR/service.out" 2>&1 &
pid=$!
wait_for '[ -S "$sock" ]' || fail "the staged service made no socket"
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()+b"\n"); s.close()' \
  "$sock" '{"cmd":"speak","proto":1,"value":"Spoken from the staging folder"}'
wait_for 'grep -q "\"msg\":\"chunk finished\"" "$log"' || fail "the staged program did not speak and play the text"
kill -TERM "$pid"; wait "$pid"; status=$?
pid=
[ $status -eq 0 ] || fail "SIGTERM exited $status"
echo "packager: built without tests, staged, spoke from the staging folder"
