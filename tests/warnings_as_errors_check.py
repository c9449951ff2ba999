#!/usr/bin/env python3
"""warnings_as_errors_check.py COMPILE_COMMANDS SOURCE_DIR BUILD_DIR on|off

Fails when a file the build compiles (our sources, and the moc and resource
files generated into the build folder for our targets) is compiled without
-Wall, -Wextra and -Werror, or with a flag that takes one of them back
(-Wno-error after -Werror, -Wno-error=<name>, -w): a target added without
the project's warnings would let warnings back in unseen. Lists each such
file. Exit 77 (skipped) when the build was configured with
MURLA_WARNINGS_AS_ERRORS=OFF."""
import json
import os
import shlex
import sys

commands_path, source_dir, build_dir, mode = sys.argv[1:5]
if mode != "on":
    print("SKIP: configured with MURLA_WARNINGS_AS_ERRORS=OFF")
    sys.exit(77)

with open(commands_path) as f:
    entries = json.load(f)
roots = [os.path.realpath(source_dir) + os.sep, os.path.realpath(build_dir) + os.sep]
wanted = ("-Wall", "-Wextra", "-Werror")


def undone(words):
    """What in `words` takes back one of the wanted flags: its -Wno- form
    after its last use, -Wno-error=<name> wherever it stands (the compiler
    keeps that warning a warning whatever comes after), or -w (no warning at
    all, so none becomes an error)."""
    found = []
    for flag in wanted:
        negated = "-Wno-" + flag[2:]
        if flag in words and negated in words[len(words) - words[::-1].index(flag):]:
            found.append("%s (undone by %s)" % (flag, negated))
    found += ["-Werror (undone by %s)" % w for w in words if w.startswith("-Wno-error=")]
    if "-w" in words:
        found.append("every warning (undone by -w)")
    return found


checked, lacking = 0, []
for entry in entries:
    path = os.path.realpath(os.path.join(entry.get("directory", ""), entry["file"]))
    if not any(path.startswith(root) for root in roots):
        continue
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    checked += 1
    missing = [flag for flag in wanted if flag not in words] + undone(words)
    if missing:
        lacking.append("%s: without %s" % (os.path.relpath(path, roots[0]), " ".join(missing)))

if checked == 0:
    print("FAIL: %s names no file of the project" % commands_path)
    sys.exit(1)
for line in lacking:
    print("FAIL: " + line)
print("%d of %d compiled files have the project's warnings as errors" % (checked - len(lacking), checked))
sys.exit(1 if lacking else 0)
