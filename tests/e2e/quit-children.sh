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
  limit=$([ "$mode" = stuck ] && echo 2500 || echo 1500)
  [ $ms -lt $limit ] || { echo "FAIL $mode: took $ms ms" >&2; exit 1; }
  sleep 0.3
  while read -r pid; do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || echo gone)
    if [ "$state" != gone ] && [ "$state" != Z ]; then
      echo "FAIL $mode: child $pid still running ($state)" >&2; kill -9 "$pid"; exit 1
    fi
  done <"$out/pids"
  echo "quit ($mode worker stop): exit 0 after $ms ms, no child left"
  rm -rf "$out"
done
