#!/usr/bin/env bash
# run-jobs.sh ROOT
# ./run.sh and scripts/build.sh build with one job per core unless
# CMAKE_BUILD_PARALLEL_LEVEL asks for another count; a count that is no
# whole number is refused before anything is installed or built. The
# scripts run from a copy of the repository's, beside stand-ins for the
# steps around the build; cmake is a stand-in that notes its arguments.
set -u
root=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
copy="$TMPDIR/repo"
bin="$TMPDIR/stand-ins"
mkdir -p "$copy/scripts" "$bin"
cp "$root/run.sh" "$copy/"
cp "$root/scripts/build.sh" "$copy/scripts/"
for step in install-deps.sh install-user.sh start-service.sh; do
  printf '#!/bin/sh\necho "%s" >>"$CALLS"\n' "$step" >"$copy/scripts/$step"
done
printf '#!/bin/sh\necho "cmake $*" >>"$CALLS"\n' >"$bin/cmake"
chmod +x "$copy/run.sh" "$copy/scripts/"* "$bin/cmake"
export CALLS="$TMPDIR/calls"
cores=$(nproc)

for script in run.sh scripts/build.sh; do
  : >"$CALLS"
  PATH="$bin:$PATH" "$copy/$script" >/dev/null 2>&1 || fail "$script failed: $(cat "$CALLS")"
  grep -q -- "--build .* -j$cores\$" "$CALLS" || fail "$script did not build with $cores jobs: $(cat "$CALLS")"

  : >"$CALLS"
  PATH="$bin:$PATH" CMAKE_BUILD_PARALLEL_LEVEL=1 "$copy/$script" >/dev/null 2>&1 || fail "$script failed: $(cat "$CALLS")"
  grep -q -- "--build .* -j1\$" "$CALLS" || fail "$script did not honour CMAKE_BUILD_PARALLEL_LEVEL=1: $(cat "$CALLS")"

  : >"$CALLS"
  PATH="$bin:$PATH" CMAKE_BUILD_PARALLEL_LEVEL=half "$copy/$script" >/dev/null 2>"$TMPDIR/err" && fail "$script took a count of 'half'"
  grep -q "CMAKE_BUILD_PARALLEL_LEVEL must be a whole number of jobs" "$TMPDIR/err" || fail "$script did not say why: $(cat "$TMPDIR/err")"
  [ ! -s "$CALLS" ] || fail "$script went on after refusing the count: $(cat "$CALLS")"
done
echo "ok   the build's job count follows CMAKE_BUILD_PARALLEL_LEVEL, one per core without it"
