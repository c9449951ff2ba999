#!/usr/bin/env python3
"""warnings_as_errors_cases.py CHECKER COMPILER

The warnings-as-errors check against a table of compile lines: each is
written as a compile_commands.json of one file and given to CHECKER, which
must accept or refuse it as the table says. Every line it accepts is also
given to COMPILER with a source holding one warning -Wall gives and one only
-Wextra gives: both must stop the compile, or the check accepted a line
under which a warning passes."""
import json
import os
import subprocess
import sys
import tempfile

checker, compiler = sys.argv[1], sys.argv[2]

BASE = ["-Wall", "-Wextra", "-Werror"]
CASES = [
    # (flags, accepted)
    (BASE, True),
    (BASE + ["-Wno-subobject-linkage"], True),  # a warning turned off is no error taken back
    (BASE + ["-Wno-error", "-Werror"], True),  # given back by the later -Werror
    (BASE + ["-Wno-error"], False),
    (BASE + ["-Wno-error=unused-variable"], False),
    (["-Wall", "-Wextra", "-Wno-error=unused-parameter", "-Werror"], False),
    (BASE + ["-w"], False),
    (["-w"] + BASE, False),
    (BASE + ["-Wno-all"], False),
    (BASE + ["-Wno-extra"], False),
    (["-Wall", "-Wextra"], False),
    (["-Wall", "-Werror"], False),
]

SOURCES = {
    "-Wall": "int f() { int unused; return 0; }\n",  # -Wunused-variable
    "-Wextra": "int g(int unused) { return 0; }\n",  # -Wunused-parameter
}

failures = 0


def fail(what):
    global failures
    failures += 1
    print("FAIL " + what)


with tempfile.TemporaryDirectory() as work:
    source = os.path.join(work, "src")
    build = os.path.join(work, "build")
    os.makedirs(source)
    os.makedirs(build)
    for flags, accepted in CASES:
        name = " ".join(flags)
        for form in ("arguments", "command"):
            path = os.path.join(source, "one.cpp")
            with open(path, "w") as f:
                f.write(SOURCES["-Wall"])
            words = [compiler] + flags + ["-c", path, "-o", os.devnull]
            entry = {"directory": build, "file": path}
            entry[form] = words if form == "arguments" else " ".join(words)
            commands = os.path.join(build, "compile_commands.json")
            with open(commands, "w") as f:
                json.dump([entry], f)
            ran = subprocess.run([sys.executable, checker, commands, source, build, "on"], capture_output=True,
                                 text=True)
            if ran.returncode not in (0, 1):
                fail("%s (%s): the check ended with %d: %s" % (name, form, ran.returncode, ran.stdout + ran.stderr))
            elif (ran.returncode == 0) != accepted:
                fail("%s (%s): %s, should be %s: %s" % (name, form, "accepted" if ran.returncode == 0 else "refused",
                                                        "accepted" if accepted else "refused", ran.stdout.strip()))
            elif not accepted and "one.cpp" not in ran.stdout:
                fail("%s (%s): refused without naming the file: %s" % (name, form, ran.stdout.strip()))
        if not accepted:
            continue
        for gives, text in SOURCES.items():
            path = os.path.join(source, "warns.cpp")
            with open(path, "w") as f:
                f.write(text)
            built = subprocess.run([compiler] + flags + ["-c", path, "-o", os.devnull], capture_output=True, text=True)
            if built.returncode == 0:
                fail("%s: accepted, yet a warning %s gives does not stop the compile" % (name, gives))
    if not failures:
        print("ok   %d compile lines judged as the compiler treats them" % len(CASES))
sys.exit(1 if failures else 0)
