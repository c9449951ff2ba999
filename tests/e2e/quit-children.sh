#!/usr/bin/env bash
# Runs quit_children in each mode and checks status, time and children. In
# stuck-log a FIFO nobody reads stands at the log's path: the quit still ends
# the process, the FIFO is left as it is and said once on standard error.
# A run that does not end is killed by a guard (its children too) and fails.
set -u
prog=$1
guard=40  # seconds; the watchdog ends a stuck quit after one
end_children() {
  while read -r pid; do kill -9 "$pid" 2>/dev/null; done <"$1/pids" 2>/dev/null
}
for mode in polite stuck stuck-log; do
  out=$(mktemp -d)
  state_home=$XDG_STATE_HOME
  if [ "$mode" = stuck-log ]; then
    state_home=$out/state
    mkdir -p "$state_home/Murla"
    mkfifo "$state_home/Murla/murla.ndjson"
  fi
  start=$(date +%s%N)
  # The child blocks SIGTERM: the guard's SIGKILL follows at once.
  XDG_STATE_HOME=$state_home timeout -s KILL "$guard" "$prog" "$mode" "$out" 2>"$out/err"; status=$?
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  cat "$out/err" >&2
  if [ $status -eq 137 ]; then
    end_children "$out"
    echo "FAIL $mode: the process did not end; killed by the guard after $guard s" >&2
    exit 1
  fi
  [ $status -eq 0 ] || { echo "FAIL $mode: exit status $status" >&2; end_children "$out"; exit 1; }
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
  if [ "$mode" = stuck-log ]; then
    [ -p "$state_home/Murla/murla.ndjson" ] || { echo "FAIL $mode: the FIFO at the log's path was not left as it was" >&2; exit 1; }
    said=$(grep -c "murla.ndjson is not a regular file" "$out/err")
    [ "$said" -eq 1 ] || { echo "FAIL $mode: the FIFO at the log's path was said $said times, not once" >&2; exit 1; }
  fi
  echo "quit ($mode worker stop): exit 0 after $ms ms, no child left"
  rm -rf "$out"
done
