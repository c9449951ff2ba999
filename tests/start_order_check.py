#!/usr/bin/env python3
"""start_order_check.py PROGRAM ORDER_FILE

Fails when the link left the functions a start runs (ORDER_FILE) spread out
in PROGRAM's code instead of side by side at its head: a dropped linker
option or another linker would silently bring back the resident code they
cost. Fails too (exit 3) when the list has gone stale: more than
STALE_SHARE of its names are no longer in PROGRAM. The link passes over such
names without a word, and they go stale by the ordinary course of changes:
a function renamed or moved, a compiler's clone of it numbered anew
("name.constprop.1"), a library's versioned namespace ("icu_72") after an
upgrade. The list is then drawn again with scripts/start-order.sh.
Exit 77 (skipped) when PROGRAM was linked without the order."""
import subprocess
import sys

program, order_file = sys.argv[1], sys.argv[2]
comment = subprocess.run(["readelf", "-p", ".comment", program], capture_output=True, text=True).stdout
if "LLD" not in comment:
    print("SKIP: %s was not linked with lld, so without its start order" % program)
    sys.exit(77)

symbols = {}
for line in subprocess.run(["nm", "-S", "--defined-only", program], capture_output=True, text=True,
                           check=True).stdout.splitlines():
    parts = line.split()
    if len(parts) == 4 and parts[2] in "TtWw":
        symbols.setdefault(parts[3], []).append((int(parts[0], 16), int(parts[1], 16)))
wanted = [l.strip() for l in open(order_file) if l.strip()]
placed = [s for name in wanted for s in symbols.get(name, [])]
present = sum(1 for name in wanted if name in symbols)
# A freshly drawn list names only functions the program has; a few missing
# cost a few pages, more bring back the spread the order exists to avoid.
STALE_SHARE = 0.02
stale = [name for name in wanted if name not in symbols]
if len(stale) > len(wanted) * STALE_SHARE:
    print("%d of the %d listed functions are not in %s (more than %g %%), among them:\n  %s" % (
        len(stale), len(wanted), program, STALE_SHARE * 100, "\n  ".join(stale[:10])))
    print("the start order is stale: run scripts/start-order.sh")
    sys.exit(3)
size = sum(s for _, s in placed)
span = max(a + s for a, s in placed) - min(a for a, _ in placed)
text_start = min(a for entries in symbols.values() for a, _ in entries)
print("%d listed functions (%d not in the program), %d KB, placed across %d KB starting %d KB into the code" % (
    present, len(stale), size // 1024, span // 1024, (min(a for a, _ in placed) - text_start) // 1024))
# Alignment padding between the functions is all that may separate them.
if span > size * 1.3 + 4096:
    sys.exit("the start's functions are spread over %d KB for %d KB of code" % (span // 1024, size // 1024))
