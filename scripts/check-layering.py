#!/usr/bin/env python3
"""Checks the sources against the folder table (cmake/layers.tsv).

Fails (exit 1, one line per finding) when
  - a file includes a header of a folder its own folder may not use;
  - the table itself points upwards, names an unknown folder, lets a base or
    logic folder use a ui folder, or lets anything but app use selftest;
  - a folder reaches, directly or through other folders, a folder that a
    never-edge ("!" line of the table) forbids it, whatever the row order;
  - the table declares an edge that no include of the folder uses;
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
# The headers that wrap the library: json.h, and the tail parse's template
# that json.h itself includes (it builds on the library's own tree builder).
FULL_JSON_HOMES = {"core/json.h", "core/json_tail.h"}


NEVER_ANY = "*"
NEVER_ANY_KINDS = ("base", "logic", "ui")


def read_table(path):
    """The rows (folder, kind, [edges]) and the never-edges (from, [targets])."""
    rows = []
    never = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if line.startswith("!"):
                if len(cols) != 2 or not cols[1].split():
                    raise SystemExit(f"{path}:{number}: expected !folder and the folders it never reaches")
                never.append((cols[0][1:], cols[1].split()))
                continue
            if len(cols) < 2 or len(cols) > 3:
                raise SystemExit(f"{path}:{number}: expected folder, kind and edges")
            edges = cols[2].split() if len(cols) == 3 else []
            rows.append((cols[0], cols[1], edges))
    return rows, never


def edge_folder(edge):
    return os.path.dirname(edge) if edge.endswith(".h") else edge


def check_table(rows):
    """The table's own problems, and the edges that caused them."""
    problems = []
    broken = set()  # (folder, edge)
    seen = {}
    for folder, kind, edges in rows:
        if kind not in ("base", "logic", "ui", "selftest", "app"):
            problems.append(f"layers.tsv: {folder}: unknown kind {kind}")
        for edge in edges:
            target = edge_folder(edge)
            before = len(problems)
            if target not in seen:
                problems.append(f"layers.tsv: {folder} uses {edge}, which is not a row above it")
            else:
                target_kind = seen[target]
                if kind == "base" and target_kind != "base":
                    problems.append(f"layers.tsv: base folder {folder} may not use {target} ({target_kind})")
                if kind == "logic" and target_kind not in ("base", "logic"):
                    problems.append(f"layers.tsv: logic folder {folder} may not use {target} ({target_kind})")
                if target_kind == "selftest" and kind != "app":
                    problems.append(f"layers.tsv: {folder} may not use {target}: only app may")
            if len(problems) != before:
                broken.add((folder, edge))
        seen[folder] = kind
    return problems, broken


def check_never(rows, never):
    """Each never-edge against everything its folder reaches through the table."""
    problems = []
    kinds = {folder: kind for folder, kind, _ in rows}
    edges = {folder: [edge_folder(e) for e in es] for folder, _, es in rows}

    def path_to(start, target):
        # Breadth first, so the path shown is a shortest one.
        previous = {start: None}
        frontier = [start]
        while frontier:
            following = []
            for folder in frontier:
                for nxt in edges.get(folder, []):
                    if nxt in previous:
                        continue
                    previous[nxt] = folder
                    if nxt == target:
                        path = [nxt]
                        while previous[path[-1]] is not None:
                            path.append(previous[path[-1]])
                        return list(reversed(path))
                    following.append(nxt)
            frontier = following
        return None

    for source, targets in never:
        if source == NEVER_ANY:
            sources = [f for f, k, _ in rows
                       if k in NEVER_ANY_KINDS and f != "app" and not f.startswith("app/")]
        elif source in kinds:
            sources = [source]
        else:
            problems.append(f"layers.tsv: never-edge from unknown folder {source}")
            continue
        for target in targets:
            if target not in kinds:
                problems.append(f"layers.tsv: never-edge from {source} to unknown folder {target}")
                continue
            for folder in sources:
                if folder == target:
                    continue
                path = path_to(folder, target)
                if path:
                    problems.append(f"layers.tsv: {folder} must never reach {target} ({' -> '.join(path)})")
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


def check_sources(root, rows, broken):
    problems = []
    folders = [folder for folder, _, _ in rows]
    allowed = {}
    used = {folder: set() for folder in folders}  # the edges some include needs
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
                    if target is None:
                        continue
                    if included in headers:
                        used[owner].add(included)
                        continue
                    if target in whole:
                        used[owner].add(target)
                        continue
                    line = text.count("\n", 0, match.start()) + 1
                    problems.append(f"{rel}:{line}: {owner} may not include {included} (see cmake/layers.tsv)")
                if rel.endswith((".h", ".hpp")) and rel not in FULL_JSON_HOMES:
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

    # An edge nothing includes through widens the folder for no reason: remove
    # it, or add it back with the first file that needs it.
    for folder, _, edges in rows:
        if not os.path.isdir(os.path.join(root, folder)):
            continue
        for edge in edges:
            if edge not in used[folder] and (folder, edge) not in broken:
                problems.append(f"layers.tsv: {folder} uses {edge}, but no file of {folder} includes it")
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    rows, never = read_table(os.path.join(root, "cmake", "layers.tsv"))
    table_problems, broken = check_table(rows)
    problems = table_problems + check_never(rows, never) + check_sources(root, rows, broken)
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} problem(s)")
        return 1
    print(f"layering: {len(rows)} folders, {len(never)} never-edges, all includes within the table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
