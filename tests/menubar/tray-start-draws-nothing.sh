#!/usr/bin/env bash
# What a returning user's start on a desktop with an XEmbed tray leaves
# undrawn: once the tray icon is docked, the service has loaded no font (no
# font file and no fontconfig cache mapped: the menu it builds is measured
# only when it opens), no SVG library and no image plug-in (the tray icon's
# pictures were drawn by the build), and the tray's icon window carries no
# window icon (_NET_WM_ICON: Murla's icon is for the windows a window manager
# shows). A session attached through a link then shows the caption panel,
# which loads the fonts (the check above can see them) but still no SVG
# library: its symbols and its window icon need none; the session's plain
# reply, spoken at the attach, pages in no ICU data and maps no network
# library. Then a left click opens the menu, whose row pictures do load it:
# that check can see it too.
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
    echo  # sed's line has no end of line of its own: its input had none
  done | grep -v '^$'
}
icon_window() { viewable | awk '$2 <= 40 && $3 <= 40 { print $1; exit }'; }
within icon_window >/dev/null || fail "the docked icon's window was not found"
icon=$(icon_window)
# Font files, or fontconfig's caches, in the service's address space.
fonts() { grep -E '\.(ttf|otf|ttc|pcf|pfb)(\.gz)?$|/fontconfig/' "/proc/$pid/maps" | awk '{ print $NF }' | sort -u; }
# The SVG library, or any of Qt's image plug-ins (SVG, JPEG, GIF, …).
pictures() { grep -E 'libQt6Svg|/imageformats/' "/proc/$pid/maps" | awk '{ print $NF }' | sort -u; }
# Past the first state tick, which fills the menu's rows.
sleep 3
kill -0 "$pid" 2>/dev/null || fail "the service ended"
loaded=$(fonts)
[ -z "$loaded" ] || fail "the start loaded fonts: $(echo $loaded)"
echo "ok   the start loaded no font"
loaded=$(pictures)
[ -z "$loaded" ] || fail "the start loaded pictures' libraries: $(echo $loaded)"
echo "ok   the start loaded no SVG library and no image plug-in"
xprop -id "$icon" _NET_WM_ICON | grep -q "not found" ||
  fail "the tray's icon window carries a window icon: $(xprop -id "$icon" _NET_WM_ICON | head -c 120)"
echo "ok   the tray's icon window carries no window icon"

# A session appears (a menu row names it once the index finds it) and is
# attached through a link.
sid=5a1e0000-0000-0000-0000-000000000001
mkdir -p "$HOME/.claude/projects/-work-drawn"
printf '%s\n' '{"type":"user","uuid":"u-1","sessionId":"'$sid'","cwd":"/work/drawn","timestamp":"2026-06-06T10:00:00.000Z","message":{"role":"user","content":"Start."}}' \
  '{"type":"assistant","uuid":"a-1","timestamp":"2026-06-06T10:00:01.000Z","message":{"id":"m-1","role":"assistant","content":[{"type":"text","text":"The tests pass now."}]}}' \
  >"$HOME/.claude/projects/-work-drawn/$sid.jsonl"
panel_shown() { [ -n "$(viewable | awk '$2 > 100')" ]; }
attach() { TTS_DISABLE_CTL=1 "$murla" "tts://session/$sid" >>"$out" 2>&1 && within panel_shown; }
within attach || fail "a link to the session showed no caption panel"
panel=$(viewable | awk '$2 > 100 { print $1; exit }')
has_fonts() { [ -n "$(fonts)" ]; }
within has_fonts || fail "the caption panel shows no font in the service's address space: the check cannot see them"
echo "ok   the caption panel loads the fonts"
# Its first paints (symbols, window icon) are done within a few frames.
sleep 2
loaded=$(pictures)
[ -z "$loaded" ] || fail "the caption panel loaded pictures' libraries: $(echo $loaded)"
echo "ok   the caption panel loaded no SVG library and no image plug-in"

# The attach speaks the session's plain reply; the panel shows it with its
# counter. Nothing of it needs ICU's break rules or locale data, which are
# read from ICU's data library: its resident pages stay the few a start
# touches (one fault there maps 64 kB).
log="$XDG_STATE_HOME/Murla/murla.ndjson"
spoken() { grep -q '"chunk finished"' "$log" 2>/dev/null; }
within spoken || fail "the reply was not spoken"
sleep 1
icu_data_kb() { awk '/^[0-9a-f]+-[0-9a-f]+ / { icu = ($NF ~ /libicudata/) } icu && /^Rss:/ { kb += $2 } END { print kb + 0 }' "/proc/$pid/smaps"; }
kb=$(icu_data_kb)
[ "$kb" -lt 64 ] || fail "speaking a plain reply paged in ${kb} kB of ICU's data"
echo "ok   speaking a plain reply paged in no ICU data (${kb} kB resident)"
# Only a download needs the network stack (Qt Network, and Kerberos and
# libproxy under it): a start that speaks maps none of it.
network=$(grep -E 'libQt6Network|libgssapi_krb5|libkrb5|libproxy' "/proc/$pid/maps" | awk '{ print $NF }' | sort -u)
[ -z "$network" ] || fail "the start and the spoken reply loaded the network libraries: $(echo $network)"
echo "ok   the start and the spoken reply loaded no network library"

read -r _ iw ih <<<"$(viewable | awk -v w="$icon" '$1 == w')"
eval "$(xdotool getwindowgeometry --shell "$icon")"
xdotool mousemove $((X + iw / 2)) $((Y + ih / 2)) click 1
menu_open() { [ -n "$(viewable | awk -v p="$panel" '$1 != p && $3 > 100')" ]; }
within menu_open || { viewable >&2; fail "a left click on the icon did not open the menu"; }
has_pictures() { [ -n "$(pictures)" ]; }
within has_pictures || fail "the open menu's row pictures load no SVG library: the check cannot see it"
xdotool key Escape
echo "ok   the menu opened draws its row pictures from SVG"
