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
docked() {
  xwininfo -root -tree 2>/dev/null | python3 -c '
import re, sys
stack = []
for line in sys.stdin:
    m = re.match(r"^(\s*)0x[0-9a-f]+ .*?\((.*?)\)\s", line)
    if not m:
        continue
    depth = len(m.group(1))
    while stack and stack[-1][0] >= depth:
        stack.pop()
    cls = m.group(2)
    if "\"murla\"" in cls and any("\"trayer\"" in c for _, c in stack):
        sys.exit(0)
    stack.append((depth, cls))
sys.exit(1)'
}
within docked || { xwininfo -root -tree >&2; fail "the tray icon did not dock in trayer"; }
echo "ok   the tray icon is docked in trayer"
