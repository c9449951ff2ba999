#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the program (only what running it
# needs, in build-run/), installs it for this user under ~/.local and starts
# the service in the foreground. When the service already runs, the new
# launch hands over to it and ends.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build="$root/build-run"
prefix="$HOME/.local"
murla="$prefix/bin/murla"
sock="$HOME/.claude/tts/service.sock"
log="${XDG_STATE_HOME:-$HOME/.local/state}/Murla/murla.ndjson"

"$root/scripts/install-deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)
# Configured once; after that Ninja re-runs CMake itself when a list changes.
if [ ! -f "$build/build.ninja" ]; then
  echo "run.sh: configuring $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" --target murla murla-autostart-entry -j"$jobs"
"$root/scripts/install-user.sh" "$build" "$prefix"

# Home-relative names for the lines below.
short() { case "$1" in "$HOME"/*) echo "~${1#"$HOME"}" ;; *) echo "$1" ;; esac; }
listening() {
  [ -S "$sock" ] && python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$sock" 2>/dev/null
}
case ":$PATH:" in
  *":$prefix/bin:"*) cmd=murla; path_note="" ;;
  *) cmd=$(short "$murla")
     path_note="  note:   $(short "$prefix/bin") is not on your PATH: type $cmd in full, or add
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
# socket, say so and how to use it.
service_pid=$$
(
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
) &
exec "$murla" "$@"
