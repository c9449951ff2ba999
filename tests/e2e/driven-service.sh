# Sourced by the end-to-end scripts whose driver starts the service and keeps
# the running one's pid in <work>/service.pid and its output in
# <work>/murla.out (service_probe.ScratchService).
#
# end_service_of <work>: ends the service when it still runs, by its pid
# (SIGTERM, then SIGKILL after ten seconds); it ends the children it started.
end_service_of() {
  local pid
  pid=$(cat "$1/service.pid" 2>/dev/null)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
}

# show_service_log <work>: the end of the service's log and output, for a
# failed run.
show_service_log() {
  local log="$XDG_STATE_HOME/Murla/murla.ndjson"
  # What went wrong may lie far before the end: every warning and error of
  # every run first, then the end of the log.
  echo "--- the service's warnings and errors" >&2
  grep -E '"level":(40|50|60)[,}]' "$log" 2>/dev/null | head -n 80 >&2
  echo "--- service log" >&2
  grep -v '"chunk enqueued"' "$log" 2>/dev/null | tail -n 60 >&2
  tail -n 20 "$1/murla.out" >&2
}

# run_voiced_driver <driver.py> <murla> [args...]: runs a driver of the real service
# whose speech is espeak-ng's (skipped with status 77 without espeak-ng or
# python3) in a work folder of its own, ends the service it left running,
# and shows the service's log when the driver failed. Exits with its status.
# The driver is given <murla>, the work folder and the args.
run_voiced_driver() {
  local tool work status
  for tool in espeak-ng python3; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed" >&2; exit 77; }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/murla-driven.XXXXXX")
  # shellcheck disable=SC2064  # the folder is fixed now
  trap "end_service_of '$work'; rm -rf '$work'" EXIT
  export TTS_STANDIN_REQUEST_LOG="$work/requests.ndjson"
  python3 "$1" "$2" "$work" "${@:3}"
  status=$?
  [ $status -ne 0 ] && show_service_log "$work"
  exit $status
}
