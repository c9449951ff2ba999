#!/usr/bin/env python3
"""start_order_check.py PROGRAM ORDER_FILE

Fails when the link left the functions a start runs (ORDER_FILE) spread out
in PROGRAM's code instead of side by side at its head: a dropped linker
option or another linker would silently bring back the resident code they
cost. Exit 77 (skipped) when PROGRAM was linked without the order."""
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
if present < len(wanted) * 0.8:
    sys.exit("only %d of the %d listed functions are in %s: run scripts/start-order.sh" % (
        present, len(wanted), program))
size = sum(s for _, s in placed)
span = max(a + s for a, s in placed) - min(a for a, _ in placed)
text_start = min(a for entries in symbols.values() for a, _ in entries)
print("%d listed functions, %d KB, placed across %d KB starting %d KB into the code" % (
    present, size // 1024, span // 1024, (min(a for a, _ in placed) - text_start) // 1024))
# Alignment padding between the functions is all that may separate them.
if span > size * 1.3 + 4096:
    sys.exit("the start's functions are spread over %d KB for %d KB of code" % (span // 1024, size // 1024))
