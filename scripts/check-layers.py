#!/usr/bin/env python3
"""Fails on an #include that points up the layer table.

Usage: check-layers.py <source tree> [<layer table>]

Reads every .h/.cpp of the folders named in the table (test folders, fuzz
targets and benchmarks excluded) and checks each quoted project include
"<folder>/...": the included folder's layer must not be above the including
folder's. Prints one line per violation and exits 1 when there is any.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SKIPPED_DIRS = {"tests", "fuzz", "bench"}


def read_table(path):
    layers = {}
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            level, _, folders = line.partition(":")
            if not level.strip().isdigit() or not folders.split():
                print(f"{path}:{number}: expected '<layer>: <folders>'", file=sys.stderr)
                sys.exit(2)
            for folder in folders.split():
                layers[folder] = int(level)
    return layers


def folder_of(relative, layers):
    """The longest table folder that relative lies in, or None."""
    best = None
    for folder in layers:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    table = argv[2] if len(argv) == 3 else os.path.join(root, "cmake", "layers.txt")
    layers = read_table(table)
    violations = []
    checked = 0
    for folder in sorted(layers):
        top = os.path.join(root, folder)
        if not os.path.isdir(top):
            continue
        for directory, subdirs, files in os.walk(top):
            subdirs[:] = sorted(d for d in subdirs if d not in SKIPPED_DIRS)
            for name in sorted(files):
                if not name.endswith((".h", ".hpp", ".cpp", ".cc")):
                    continue
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, root)
                own = folder_of(relative, layers)
                if own != folder:
                    continue  # a nested folder of the table checks it
                checked += 1
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = folder_of(match.group(1), layers)
                        if target is not None and layers[target] > layers[own]:
                            violations.append(
                                f"{relative}:{number}: {own}/ (layer {layers[own]}) includes "
                                f"{match.group(1)} of {target}/ (layer {layers[target]})")
    for violation in violations:
        print(violation)
    print(f"{checked} sources checked, {len(violations)} upward include(s)")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
