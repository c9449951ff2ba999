#!/usr/bin/env bash
# uninstall.sh [PREFIX]
# Removes what install-user.sh (and so ./run.sh) installed under PREFIX
# (default ~/.local), Murla's tts:// registration and its autostart entry.
# The files Murla keeps while it runs are left alone and listed at the end.
set -euo pipefail
prefix=${1:-$HOME/.local}
config=${XDG_CONFIG_HOME:-$HOME/.config}

sock="$HOME/.claude/tts/service.sock"
if [ -S "$sock" ] && python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$sock" 2>/dev/null; then
  echo "uninstall: Murla is still running; it keeps running until it quits (README: \"Stop narration\")."
fi

removed=()
# The companion tool's short name, only when it is the link install made.
if [ -L "$prefix/bin/tts" ] && [ "$(readlink "$prefix/bin/tts")" = "../share/murla/bin/tts" ]; then
  rm -f "$prefix/bin/tts" && removed+=("$prefix/bin/tts")
fi
for f in bin/murla share/applications/murla.desktop share/icons/hicolor/scalable/apps/murla.svg \
         share/gnome-shell/search-providers/murla-search-provider.ini \
         share/krunner/dbusplugins/murla-krunner.desktop; do
  if [ -e "$prefix/$f" ] || [ -L "$prefix/$f" ]; then rm -f "$prefix/$f" && removed+=("$prefix/$f"); fi
done
if [ -d "$prefix/share/murla" ]; then rm -rf "$prefix/share/murla" && removed+=("$prefix/share/murla/"); fi
if [ -d "$prefix/lib/murla" ]; then rm -rf "$prefix/lib/murla" && removed+=("$prefix/lib/murla/"); fi

# The start-at-login entry, only when it is Murla's.
autostart="$config/autostart/murla.desktop"
if [ -f "$autostart" ] && grep -qx 'Name=Murla' "$autostart"; then rm -f "$autostart" && removed+=("$autostart"); fi

# The tts:// registration: Murla's own line of mimeapps.list, then the cache.
mimeapps="$config/mimeapps.list"
if [ -f "$mimeapps" ] && grep -Eq '^x-scheme-handler/tts=murla\.desktop;?$' "$mimeapps"; then
  sed -i -E '/^x-scheme-handler\/tts=murla\.desktop;?$/d' "$mimeapps"
  removed+=("the tts:// line of $mimeapps")
fi
if [ -d "$prefix/share/applications" ] && command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$prefix/share/applications" || true
fi

if [ ${#removed[@]} -eq 0 ]; then
  echo "uninstall: nothing of Murla's found under $prefix"
else
  echo "uninstall: removed"
  printf '  %s\n' "${removed[@]}"
fi

kept=()
for d in "$HOME/.claude/tts" "${XDG_STATE_HOME:-$HOME/.local/state}/Murla" "${XDG_CACHE_HOME:-$HOME/.cache}/Murla" \
         "$config/Murla" "${XDG_DATA_HOME:-$HOME/.local/share}/Murla"; do
  [ -e "$d" ] && kept+=("$d")
done
if [ ${#kept[@]} -gt 0 ]; then
  echo "uninstall: kept Murla's data (README: \"Files Murla keeps\"); remove it by hand if you want it gone:"
  printf '  %s\n' "${kept[@]}"
fi
