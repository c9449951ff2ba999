#!/usr/bin/env python3
"""Whether the service's tray icon is docked in an XEmbed tray: a window of
class murla below a window of class trayer in the X server's window tree
(xwininfo -root -tree). Exit status 0 when it is, 1 when not."""
import re
import subprocess
import sys


def docked(tree):
    stack = []
    for line in tree.splitlines():
        m = re.match(r"^(\s*)0x[0-9a-f]+ .*?\((.*?)\)\s", line)
        if not m:
            continue
        depth = len(m.group(1))
        while stack and stack[-1][0] >= depth:
            stack.pop()
        cls = m.group(2)
        if '"murla"' in cls and any('"trayer"' in c for _, c in stack):
            return True
        stack.append((depth, cls))
    return False


if __name__ == "__main__":
    try:
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        sys.exit(1)
    sys.exit(0 if docked(tree) else 1)
