#!/usr/bin/env python3
"""Checks the sources against the folder table (cmake/layers.tsv).

Fails (exit 1, one line per finding) when
  - a file includes a header of a folder its own folder may not use;
  - the table itself points upwards, names an unknown folder, lets a base or
    logic folder use a ui folder, or lets anything but app use selftest;
  - code outside platform/ and the self-test suites starts threads of its own
    (std::thread, std::jthread, std::async, QThread, QThreadPool,
    QtConcurrent): work runs on the dispatch layer;
  - a header pulls in the whole JSON library (core/json.h or
    nlohmann/json.hpp) where core/json_fwd.h would do: it costs seconds in
    every file that includes the header.

Usage: check-layering.py [repository root]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
THREADS = re.compile(r"\bstd::(?:thread(?!::id)|jthread|async)\b|\bQThread(?:Pool)?\b|\bQtConcurrent\b")
THREADS_ALLOWED = {"platform", "selftest"}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
FULL_JSON = re.compile(r'^\s*#\s*include\s+["<](core/json\.h|nlohmann/json\.hpp)[">]', re.M)
FULL_JSON_HOME = "core/json.h"  # the one header that wraps the library


def read_table(path):
    rows = []  # (folder, kind, [edges])
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if len(cols) < 2 or len(cols) > 3:
                raise SystemExit(f"{path}:{number}: expected folder, kind and edges")
            edges = cols[2].split() if len(cols) == 3 else []
            rows.append((cols[0], cols[1], edges))
    return rows


def edge_folder(edge):
    return os.path.dirname(edge) if edge.endswith(".h") else edge


def check_table(rows):
    problems = []
    seen = {}
    for folder, kind, edges in rows:
        if kind not in ("base", "logic", "ui", "selftest", "app"):
            problems.append(f"layers.tsv: {folder}: unknown kind {kind}")
        for edge in edges:
            target = edge_folder(edge)
            if target not in seen:
                problems.append(f"layers.tsv: {folder} uses {edge}, which is not a row above it")
                continue
            target_kind = seen[target]
            if kind == "base" and target_kind != "base":
                problems.append(f"layers.tsv: base folder {folder} may not use {target} ({target_kind})")
            if kind == "logic" and target_kind not in ("base", "logic"):
                problems.append(f"layers.tsv: logic folder {folder} may not use {target} ({target_kind})")
            if target_kind == "selftest" and kind != "app":
                problems.append(f"layers.tsv: {folder} may not use {target}: only app may")
        seen[folder] = kind
    return problems


def folder_of(relpath, folders):
    """The longest table folder that holds relpath, or None."""
    best = None
    for folder in folders:
        if relpath.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def check_sources(root, rows):
    problems = []
    folders = [folder for folder, _, _ in rows]
    allowed = {}
    for folder, _, edges in rows:
        whole = {folder}
        headers = set()
        for edge in edges:
            (headers if edge.endswith(".h") else whole).add(edge)
        allowed[folder] = (whole, headers)

    for folder in folders:
        top = os.path.join(root, folder)
        if not os.path.isdir(top):
            problems.append(f"layers.tsv: folder {folder} does not exist")
            continue
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames[:] = [d for d in dirnames if not d.startswith(".")]
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                owner = folder_of(rel, folders)
                if owner != folder:
                    continue  # a nested folder with a row of its own
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                whole, headers = allowed[owner]
                for match in INCLUDE.finditer(text):
                    included = match.group(1)
                    target = folder_of(included, folders)
                    if target is None or target in whole or included in headers:
                        continue
                    line = text.count("\n", 0, match.start()) + 1
                    problems.append(f"{rel}:{line}: {owner} may not include {included} (see cmake/layers.tsv)")
                if rel.endswith((".h", ".hpp")) and rel != FULL_JSON_HOME:
                    for match in FULL_JSON.finditer(text):
                        line = text.count("\n", 0, match.start()) + 1
                        problems.append(f"{rel}:{line}: a header includes {match.group(1)}; "
                                        "include core/json_fwd.h")
                if owner not in THREADS_ALLOWED:
                    code = strip_comments(text)
                    for match in THREADS.finditer(code):
                        line = code.count("\n", 0, match.start()) + 1
                        problems.append(f"{rel}:{line}: {match.group(0)} outside platform/: "
                                        "run work on the dispatch layer")
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    rows = read_table(os.path.join(root, "cmake", "layers.tsv"))
    problems = check_table(rows) + check_sources(root, rows)
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} problem(s)")
        return 1
    print(f"layering: {len(rows)} folders, all includes within the table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
