#!/usr/bin/env bash
# The search chord end to end: the real service on a private X server, the
# chord Super+Shift+F typed with XTest (xdotool), the search panel shown
# holding the X input focus, Esc hiding it, and the same again.
#
#   search-chord.sh <murla>     (under with-x11.sh, in scratch-env)
set -u
murla=${1:?usage: search-chord.sh <murla>}
command -v xdotool >/dev/null || { echo "SKIP: xdotool is not installed" >&2; exit 77; }
source "$(dirname "$0")/service-on-x11.sh" "$murla"

# The panel's title reads "Search — Murla"; xdotool matches the title in its
# legacy encoding, where the dash is not what a pattern can name: only the
# start is matched.
panel() { xdotool search --onlyvisible --name '^Search' 2>/dev/null | head -n 1; }
focused() { [ -n "$(panel)" ] && [ "$(xdotool getwindowfocus 2>/dev/null)" = "$(panel)" ]; }
hidden() { [ -z "$(panel)" ]; }

within test -S "$HOME/.claude/tts/service.sock" || fail "the service did not start"
# The chord is grabbed later in the start than the socket listens: a chord
# typed in between reaches no one. Dictation is started right after the
# grab, in the same step, so its first line means the grab has been made.
log="$XDG_STATE_HOME/Murla/murla.ndjson"
within grep -q '"msg":"dictation start"' "$log" || fail "the service did not finish its start"
grep -q 'failed to register' "$out" && fail "the chord was not registered"
for round in 1 2; do
  xdotool key super+shift+f
  within focused || fail "round $round: the chord did not open the panel with the keyboard focus"
  echo "ok   round $round: Super+Shift+F opens the search panel with the keyboard focus"
  xdotool key Escape
  within hidden || fail "round $round: Esc did not hide the panel"
  echo "ok   round $round: Esc hides it"
done
