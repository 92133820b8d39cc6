#!/usr/bin/python3
"""Checks that the sources include one another only downwards.

Usage: check_layers.py REPO_ROOT

LAYERS below is the one table of which folder may include which: a folder
may always include its own headers, and those of the folders its row names,
nothing else. A folder does not inherit what the folders it may include may
include: each row names every folder it reaches. Every include of one of
the project's headers must name it from the repository root
("plant/store/totals_store.h"). Exit 1, naming file:line and the rule, when
an include breaks either.
"""

import glob
import os
import re
import sys

PLANT = ["plant/record", "plant/store", "plant/metrics", "plant/serve", "plant/publish", "plant/modbus",
         "plant/central"]
ANYTHING = None  # no limit

LAYERS = {
    "device_link": [],
    "settings": ["device_link"],
    "simulator": ["device_link", "settings"],
    "window": ["device_link", "settings"],
    "Project1.cpp": ["window", "device_link", "settings"],
    "plant/record": ["device_link", "settings"],
    "plant/store": ["plant/record", "device_link", "settings"],
    "plant/metrics": ["plant/record", "device_link", "settings"],
    "plant/serve": ["plant/record", "plant/store", "plant/metrics", "device_link", "settings"],
    "plant/publish": ["plant/record", "device_link", "settings"],
    "plant/modbus": ["plant/record", "device_link", "settings"],
    "plant/central": ["plant/store", "plant/metrics", "plant/publish", "plant/record", "device_link", "settings"],
    "cli": ["device_link", "settings"] + PLANT,
    "packaging": [],
    "bench": ANYTHING,
    "tests": ANYTHING,
}

SOURCE_EXT = (".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp", ".inc", ".c", ".cc", ".cpp", ".cxx", ".mm")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SYSTEM_DIRS = ["/usr/include", "/usr/local/include"] + sorted(glob.glob("/usr/include/*-linux-gnu"))


def tree_files(root):
    for path, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not (d.startswith(".") or d.startswith("build")
                                                 or os.path.exists(os.path.join(path, d, "CMakeCache.txt"))))
        for f in sorted(files):
            if f.endswith(SOURCE_EXT):
                yield os.path.relpath(os.path.join(path, f), root).replace(os.sep, "/")


def layer_of(path):
    """The table's row for a file: its longest folder (or the file) in LAYERS."""
    best = None
    for key in LAYERS:
        if (path == key or path.startswith(key + "/")) and (best is None or len(key) > len(best)):
            best = key
    return best


def row_text(layer):
    allowed = LAYERS[layer]
    return f"{layer} -> {', '.join(allowed) if allowed else 'nothing of ours'}"


def main():
    if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
        sys.exit("usage: check_layers.py REPO_ROOT")
    root = os.path.abspath(sys.argv[1])
    files = list(tree_files(root))
    present = set(files)
    names = {os.path.basename(f) for f in files}
    errors = []
    for rel in files:
        layer = layer_of(rel)
        if layer is None:
            errors.append(f"{rel}: no row of the table holds this folder")
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="surrogateescape") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            delim, target = m.groups()
            where = f"{rel}:{number}"
            if target not in present:
                beside = os.path.normpath(os.path.join(os.path.dirname(rel), target)).replace(os.sep, "/")
                ours = beside in present or (os.path.basename(target) in names and "/" not in target and
                                             (delim == '"' or not any(os.path.isfile(os.path.join(d, target))
                                                                      for d in SYSTEM_DIRS)))
                if ours:
                    found = sorted(f for f in files if os.path.basename(f) == os.path.basename(target))
                    hint = f' (write "{found[0]}")' if len(found) == 1 else ""
                    errors.append(f"{where}: {line.strip()}: a project header not named from the repository "
                                  f"root{hint}")
                continue
            to = layer_of(target)
            allowed = LAYERS[layer]
            if to is None or to == layer or allowed is ANYTHING or to in allowed:
                continue
            errors.append(f"{where}: {layer} may not include {target} (the table: {row_text(layer)})")
    for e in errors:
        print(e)
    if errors:
        print(f"check_layers: {len(errors)} include(s) against the table in scripts/check_layers.py")
        sys.exit(1)
    print(f"check_layers: the includes of {len(files)} files follow the table")


if __name__ == "__main__":
    main()
