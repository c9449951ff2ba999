#!/usr/bin/env bash
# install-user.sh BUILD_DIR [PREFIX]
# Installs a built Murla for the current user (PREFIX, default ~/.local): the
# program in bin/ (stripped of its debugging symbols, like its modules), its
# resources in share/murla/, the companion tool's short name `tts` in bin/
# beside it, the desktop entry (with the program's absolute path) and its
# icon, registered as the handler of tts:// links, and the desktop-search
# provider files. ./run.sh and the install test both use it.
# Quiet when all goes well; the reason on standard error otherwise.
set -euo pipefail
build=${1:?usage: install-user.sh BUILD_DIR [PREFIX]}
prefix=${2:-$HOME/.local}

if ! out=$(cmake --install "$build" --prefix "$prefix" --strip 2>&1); then
  printf '%s\n' "$out" >&2
  echo "install-user: cmake --install into $prefix failed" >&2
  exit 1
fi

# `tts on --source <agent>`, as the settings and the welcome window show it:
# a link to the launcher in share/murla/bin. A `tts` of another program (a
# speech synthesiser of that name) is left in place.
tts="$prefix/bin/tts"
launcher="../share/murla/bin/tts"
if [ -L "$tts" ] && [ "$(readlink "$tts")" = "$launcher" ]; then
  :
elif [ -e "$tts" ] || [ -L "$tts" ]; then
  echo "install-user: $tts belongs to another program and is left as it is; run Murla's companion tool as" \
       "$prefix/share/murla/bin/tts on --source <agent>" >&2
else
  ln -s "$launcher" "$tts"
fi

apps="$prefix/share/applications"
# The desktops look links up in mimeapps.list and in each applications
# folder's mimeinfo.cache: write both, the way the xdg tools do.
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" || echo "install-user: update-desktop-database $apps failed" >&2
else
  echo "install-user: update-desktop-database not found (package desktop-file-utils); tts:// links may not open Murla" >&2
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default murla.desktop x-scheme-handler/tts ||
    echo "install-user: xdg-mime could not make Murla the tts:// handler" >&2
else
  echo "install-user: xdg-mime not found (package xdg-utils); tts:// links may not open Murla" >&2
fi
