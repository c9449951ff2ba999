#!/usr/bin/env bash
# install-deps-split.sh ROOT
# ./run.sh installs what the program needs and nothing the tests alone need;
# ./test.sh installs both. Each script's own call of scripts/install-deps.sh
# is run, as it stands in that script, on a machine where nothing is
# installed (apt-get, dpkg-query and sudo are stand-ins: nothing is
# installed). Test-only means: the package of a program the test harness
# starts (tests/with-x11.sh, with-keyring.sh, audio/pulse-env.sh and the
# sound checks), or a library CMake looks for only when it builds tests.
# Run inside tests/scratch-env.
set -u
root=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
bin="$TMPDIR/stand-ins"
mkdir -p "$bin"
printf '#!/bin/sh\nexit 1\n' >"$bin/dpkg-query"  # nothing is installed
printf '#!/bin/sh\necho "$*" >>"$APT_LOG"\n' >"$bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$bin/sudo"
chmod +x "$bin"/*

# The packages SCRIPT's call of install-deps.sh asks apt-get for, one a line.
asked_by() {
  local call
  call=$(grep -E '^[^#]*scripts/install-deps\.sh' "$root/$1") || fail "$1 does not call scripts/install-deps.sh"
  export APT_LOG="$TMPDIR/apt-$1.log"
  : >"$APT_LOG"
  (cd "$TMPDIR" && PATH="$bin:$PATH" root=$root eval "$call") >/dev/null 2>&1 || fail "$1's call failed: $call"
  sed -n 's/.* install -y -qq --no-install-recommends //p' "$APT_LOG" | tr ' ' '\n' | grep -v '^$' | sort -u
}
run_list=$(asked_by run.sh)
test_list=$(asked_by test.sh)
[ -n "$run_list" ] || fail "run.sh asked for no package"

# The harness's programs and the test-only libraries, named by file, with the
# package that owns each file on this machine. (pactl is left out: its
# package also holds paplay, which the program plays with.)
harness_programs=(Xvfb xauth xdotool trayer openbox pulseaudio gnome-keyring-daemon sox xwininfo dbus-launch secret-tool)
test_headers=(/usr/include/gtest/gtest.h /usr/include/gmock/gmock.h /usr/include/benchmark/benchmark.h)
files=()
for p in "${harness_programs[@]}"; do
  grep -rqw -- "$p" "$root/tests" || fail "the harness no longer runs $p: update this list"
  path=$(command -v "$p") || { echo "skip $p: not installed here"; continue; }
  files+=("$(readlink -f "$path")")
done
for h in "${test_headers[@]}"; do
  [ -e "$h" ] && files+=("$h") || echo "skip $h: not installed here"
done
# One look-up for all of them: dpkg reads its file lists once.
mapfile -t owners < <(dpkg -S "${files[@]}" 2>/dev/null | cut -d: -f1 | tr ',' '\n' | sed 's/^ *//' | sort -u)
[ ${#owners[@]} -ge 5 ] || fail "too few of the harness's programs are installed to judge (${owners[*]})"

for pkg in $(printf '%s\n' "${owners[@]}" | grep -v '^$' | sort -u); do
  if grep -qx "$pkg" <<<"$run_list"; then
    fail "./run.sh installs $pkg, which only the tests need"
  fi
  grep -qx "$pkg" <<<"$test_list" || fail "./test.sh does not install $pkg, which the tests need"
done
missing=$(comm -23 <(echo "$run_list") <(echo "$test_list"))
[ -z "$missing" ] || fail "./test.sh leaves out what ./run.sh installs: $missing"
echo "ok   run.sh asks for $(wc -l <<<"$run_list") packages, none of them test-only; test.sh adds $(comm -13 <(echo "$run_list") <(echo "$test_list") | wc -l)"
