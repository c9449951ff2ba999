#!/usr/bin/env bash
# Runs quit_children in both modes and checks status, time and children.
set -u
prog=$1
for mode in polite stuck; do
  out=$(mktemp -d)
  start=$(date +%s%N)
  "$prog" "$mode" "$out"; status=$?
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  [ $status -eq 0 ] || { echo "FAIL $mode: exit status $status" >&2; exit 1; }
  [ -f "$out/stopped" ] || { echo "FAIL $mode: the worker stop did not run" >&2; exit 1; }
  # The children and a stuck stop would each keep it for ten minutes: a
  # quit well within one shows that nothing waited for them.
  [ $ms -lt 60000 ] || { echo "FAIL $mode: took $ms ms" >&2; exit 1; }
  while read -r pid; do
    for _ in $(seq 1 600); do
      state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || echo gone)
      { [ "$state" = gone ] || [ "$state" = Z ]; } && break
      sleep 0.1
    done
    if [ "$state" != gone ] && [ "$state" != Z ]; then
      echo "FAIL $mode: child $pid still running ($state)" >&2; kill -9 "$pid"; exit 1
    fi
  done <"$out/pids"
  echo "quit ($mode worker stop): exit 0 after $ms ms, no child left"
  rm -rf "$out"
done
