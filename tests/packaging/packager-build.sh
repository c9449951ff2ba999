#!/usr/bin/env bash
# packager-build.sh SOURCE [BUILD]
# What a distribution's packager gets. A copy of the sources configured
# alone (-DBUILD_TESTING=OFF) must look for no GoogleTest and plan no test
# program. The program installed with DESTDIR into a staging folder must
# hold exactly what a package ships, and run from there: it finds its
# modules and its speech scripts beside itself (it speaks a text through the
# Kokoro script, espeak-ng here, and the uv runner, and plays what the script
# hands back), and maps no file of the build or the sources.
#
# With BUILD (the suite's own build, ./test.sh's), the staged program is
# that build's: the same sources and install rules, not compiled a second
# time. Without it the copy is built too, at low priority and PACKAGER_JOBS
# jobs, each source compiled on its own (no unity build: a source that
# compiles only because another one in its batch brought an include fails
# there), with the build type None, as a packager passes its own flags.
# Run inside tests/scratch-env.
set -u
source=$1
from=${2:-}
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
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=None -DMURLA_UNITY_BUILD=OFF -DBUILD_TESTING=OFF \
      -DCMAKE_INSTALL_PREFIX=/usr >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configure"; }
grep -qi gtest "$work/build/CMakeCache.txt" && fail "a build without tests still looked for GoogleTest"
[ ! -e "$work/build/tests" ] || fail "a build without tests made the tests' folder"
# What the build would make: the program, its modules, the autostart entry's
# writer; nothing of the tests or the benchmarks.
planned=$(ninja -C "$work/build" -t targets all) || fail "reading the build's plan"
extra=$(grep -E '^(tests|bench)/' <<<"$planned")
[ -z "$extra" ] || fail "a build without tests would make: $(head -n 5 <<<"$extra")"
grep -q '^murla: ' <<<"$planned" || fail "a build without tests would not make the program"
modules=$(grep -oE '^modules/libmurla-[a-z0-9-]+\.so' <<<"$planned" | sed 's|^modules/||' | sort)
[ -n "$modules" ] || fail "a build without tests would make no module"
if [ -n "$from" ]; then
  rm -rf "$work/src" "$work/build"
  DESTDIR="$stage" cmake --install "$from" --prefix /usr >/dev/null || fail "install of $from (is it built whole?)"
else
  nice -n 19 cmake --build "$work/build" -j"${PACKAGER_JOBS:-4}" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "build"; }
  DESTDIR="$stage" cmake --install "$work/build" >/dev/null || fail "install"
  rm -rf "$work/src" "$work/build"
fi

# The staged files, exactly: the program, its modules, the companion's
# files but its stand-ins, the autostart entry, the desktop entry, its icon
# and the search providers' files.
{
  echo usr/bin/murla
  sed 's|^|usr/lib/murla/|' <<<"$modules"
  (cd "$source/companion" && find . -path ./stand-ins -prune -o \( -type f -o -type l \) -print) | sed 's|^\./|usr/share/murla/|'
  echo usr/share/murla/autostart/murla.desktop
  echo usr/share/applications/murla.desktop
  echo usr/share/icons/hicolor/scalable/apps/murla.svg
  echo usr/share/krunner/dbusplugins/murla-krunner.desktop
  echo usr/share/gnome-shell/search-providers/murla-search-provider.ini
} | sort >"$work/expected"
(cd "$stage" && find . \( -type f -o -type l \) -print | sed 's|^\./||' | sort) >"$work/staged"
diff -u "$work/expected" "$work/staged" >&2 || fail "the staged files are not what a package ships (- missing, + extra)"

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
# Its modules came from beside it, and nothing of the build or the sources
# was reached.
mapped=$(awk '$6 ~ /^\// {print $6}' "/proc/$pid/maps" | sort -u)
grep -q "^$stage/usr/lib/murla/libmurla-.*\.so$" <<<"$mapped" || fail "no module of the staging folder is loaded"
foreign=$(grep -F -e "${from:-$work/build}/" -e "$source/" <<<"$mapped")
[ -z "$foreign" ] || fail "the staged program maps files of the build or the sources: $foreign"
kill -TERM "$pid"; wait "$pid"; status=$?
pid=
[ $status -eq 0 ] || fail "SIGTERM exited $status"
echo "packager: configured without tests, staged exactly the package's files, spoke from the staging folder"
