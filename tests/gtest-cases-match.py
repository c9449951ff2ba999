#!/usr/bin/env python3
"""gtest-cases-match.py <cases file> <gtest binary> [launcher ...]

The cases CMake read from the sources (cmake/GTestSuites.cmake) against the
binary's own --gtest_list_tests: a case the sources' reading missed would
never run. Exit 1 with the differences, 0 when they agree.
"""
import subprocess
import sys


def listed(command):
    out = subprocess.run(command + ["--gtest_list_tests"], check=True, capture_output=True, text=True).stdout
    cases, suite = set(), None
    for line in out.splitlines():
        if not line.strip():
            continue
        name = line.split("#")[0].strip()
        if line.startswith(" "):
            cases.add(suite + name)
        else:
            suite = name
    return cases


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        expected = {line.strip() for line in f if line.strip()}
    actual = listed(sys.argv[3:] + [sys.argv[2]])
    for case in sorted(actual - expected):
        print(f"not registered with CTest: {case}")
    for case in sorted(expected - actual):
        print(f"registered but not in the binary: {case}")
    if actual != expected:
        return 1
    print(f"{len(actual)} cases, all registered")
    return 0


if __name__ == "__main__":
    sys.exit(main())
