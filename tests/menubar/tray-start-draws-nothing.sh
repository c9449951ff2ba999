#!/usr/bin/env bash
# What a returning user's start on a desktop with an XEmbed tray leaves
# undrawn: once the tray icon is docked, the service has loaded no font (no
# font file and no fontconfig cache mapped: the menu it builds is measured
# only when it opens) and the tray's icon window carries no window icon
# (_NET_WM_ICON: Murla's icon is for the windows a window manager shows).
# Then a left click opens the menu, which does load the fonts: the check
# above can see them.
#
#   tray-start-draws-nothing.sh <murla>     (under with-x11.sh --trayer, in scratch-env)
set -u
murla=${1:?usage: tray-start-draws-nothing.sh <murla>}
for tool in xwininfo xprop xdotool; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
# A returning user: the first start's welcome window was seen before.
mkdir -p "$XDG_CONFIG_HOME/Murla"
echo '{"murla.firstRun.welcomeShown.v1": true}' >"$XDG_CONFIG_HOME/Murla/defaults.json"
source "$(dirname "$0")/service-on-x11.sh" "$murla"

docked() { python3 "$(dirname "$0")/../e2e/tray_docked.py"; }
within docked || { xwininfo -root -tree >&2; fail "the tray icon did not dock in trayer"; }

# The service's viewable windows: id, then width and height.
viewable() {
  for w in $(xdotool search --class murla 2>/dev/null); do
    xwininfo -id "$w" 2>/dev/null | tr '\n' ' ' |
      sed -nE "s/.*Width: ([0-9]+).*Height: ([0-9]+).*Map State: IsViewable.*/$w \1 \2/p"
  done
}
icon_window() { viewable | awk '$2 <= 40 && $3 <= 40 { print $1; exit }'; }
within icon_window >/dev/null || fail "the docked icon's window was not found"
icon=$(icon_window)
# Font files, or fontconfig's caches, in the service's address space.
fonts() { grep -E '\.(ttf|otf|ttc|pcf|pfb)(\.gz)?$|/fontconfig/' "/proc/$pid/maps" | awk '{ print $NF }' | sort -u; }
# Past the first state tick, which fills the menu's rows.
sleep 3
kill -0 "$pid" 2>/dev/null || fail "the service ended"
loaded=$(fonts)
[ -z "$loaded" ] || fail "the start loaded fonts: $(echo $loaded)"
echo "ok   the start loaded no font"
xprop -id "$icon" _NET_WM_ICON | grep -q "not found" ||
  fail "the tray's icon window carries a window icon: $(xprop -id "$icon" _NET_WM_ICON | head -c 120)"
echo "ok   the tray's icon window carries no window icon"

read -r _ iw ih <<<"$(viewable | awk -v w="$icon" '$1 == w')"
eval "$(xdotool getwindowgeometry --shell "$icon")"
xdotool mousemove $((X + iw / 2)) $((Y + ih / 2)) click 1
menu_open() { [ -n "$(viewable | awk '$3 > 100')" ]; }
within menu_open || fail "a left click on the icon did not open the menu"
has_fonts() { [ -n "$(fonts)" ]; }
within has_fonts || fail "the open menu shows no font in the service's address space: the check cannot see them"
xdotool key Escape
echo "ok   the menu opened loads the fonts"
