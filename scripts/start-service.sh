#!/usr/bin/env bash
# start-service.sh PREFIX [ARGS...]
# Starts the Murla installed under PREFIX in the foreground, as ./run.sh does
# once it has built and installed it: the program takes this script's
# process (exec), so Ctrl-C and a closed terminal reach it. When the service
# already runs, the launch hands over to it and ends. A notice says when the
# service is up and how to use it.
set -euo pipefail
prefix=${1:?usage: start-service.sh PREFIX [ARGS...]}
shift
murla="$prefix/bin/murla"
sock="$HOME/.claude/tts/service.sock"
log="${XDG_STATE_HOME:-$HOME/.local/state}/Murla/murla.ndjson"

# Home-relative names for the lines below.
short() { case "$1" in "$HOME"/*) echo "~${1#"$HOME"}" ;; *) echo "$1" ;; esac; }
listening() {
  [ -S "$sock" ] && python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$sock" 2>/dev/null
}
case ":$PATH:" in
  *":$prefix/bin:"*) cmd=murla; path_note="" ;;
  *) cmd=$(short "$murla")
     path_note="  note:   $(short "$prefix/bin") is not on your PATH, so its commands murla and tts are not
          found by name: type $cmd and $(short "$prefix/bin/tts") in full, or add
          export PATH=\"\$HOME/.local/bin:\$PATH\"  to ~/.profile and log in again" ;;
esac

if listening; then
  echo "run.sh: Murla already runs; handing over to it."
  echo "  log:    $(short "$log")"
  echo "  to run this build instead, quit that service (README: \"Stop narration\") and ./run.sh again"
  [ -z "$path_note" ] || echo "$path_note"
  exec "$murla" "$@"
fi

# The service keeps this shell's process id (exec below): once it holds the
# socket, say so and how to use it. The notice comes from a process of its
# own, left to the system when the subshell that started it ends at once:
# the service never reaps children it did not start, and one of its own
# would stay a zombie for the whole run.
service_pid=$$
( (
  for _ in $(seq 1 600); do
    kill -0 "$service_pid" 2>/dev/null || exit 0
    if listening; then
      cat <<EOF
run.sh: Murla is up (pid $service_pid), installed under $(short "$prefix").
  log:    $(short "$log")   (tail -f it)
  socket: $(short "$sock")
  attach: $cmd tts://session/<id>
          <id>: a Claude Code transcript's name without .jsonl, in ~/.claude/projects/*/
  stop:   Ctrl-C here
EOF
      [ -z "$path_note" ] || echo "$path_note"
      exit 0
    fi
    sleep 0.1
  done
  echo "run.sh: the service did not open its socket within a minute; see $(short "$log")" >&2
) & )
exec "$murla" "$@"
