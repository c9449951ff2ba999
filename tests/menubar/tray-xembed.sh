#!/usr/bin/env bash
# The tray icon docked in an XEmbed tray: the real service on a private X
# server where trayer holds the system tray and no session bus exists (so Qt
# takes the XEmbed road). Passes when the service's icon window sits inside
# trayer's panel, then quits the service with SIGTERM.
#
#   tray-xembed.sh <murla>     (under with-x11.sh --trayer, in scratch-env)
set -u
murla=${1:?usage: tray-xembed.sh <murla>}
command -v xwininfo >/dev/null || { echo "SKIP: xwininfo is not installed (x11-utils)" >&2; exit 77; }
source "$(dirname "$0")/service-on-x11.sh" "$murla"

# A window of class murla below a window of class trayer: docked.
docked() { python3 "$(dirname "$0")/../e2e/tray_docked.py"; }
within docked || { xwininfo -root -tree >&2; fail "the tray icon did not dock in trayer"; }
echo "ok   the tray icon is docked in trayer"

# A left click on the icon opens the menu: a new viewable window of the
# service, taller than the icon.
command -v xdotool >/dev/null || { echo "SKIP: xdotool is not installed" >&2; exit 77; }
viewable() {
  for w in $(xdotool search --class murla 2>/dev/null); do
    xwininfo -id "$w" 2>/dev/null | tr '\n' ' ' |
      sed -nE 's/.*Absolute upper-left X: *(-?[0-9]+).*Absolute upper-left Y: *(-?[0-9]+).*Width: ([0-9]+).*Height: ([0-9]+).*Map State: IsViewable.*/\1 \2 \3 \4/p'
    echo
  done
}
icon=$(viewable | awk '$3 <= 40 && $4 <= 40 { print; exit }')
[ -n "$icon" ] || fail "the docked icon's window was not found"
read -r ix iy iw ih <<<"$icon"
menus() { viewable | awk '$4 > 100' | wc -l; }
before=$(menus)
xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 1
menu_opened() { [ "$(menus)" -gt "$before" ]; }
within menu_opened || fail "a left click on the icon did not open the menu"
xdotool key Escape
echo "ok   a left click on the icon opens the menu"
