#!/usr/bin/env python3
"""Fails on an #include or a link that points up the layer table.

Usage: check-layers.py <source tree> [<layer table>] [--cmake <cmake>]

Includes: reads every C/C++ file of the folders named in the table (test
folders, fuzz targets and benchmarks excluded) and resolves each #include the
way the compiler does: a quoted name against the including file's folder,
then the tree's root (the one include path the libraries export); an angle
name against the root only. So "../x/A.h", "./../x/A.h", <x/A.h> and
"x/A.h" all name x/. A quoted name found nowhere is taken as written, from
the including folder when it starts with "." and from the root otherwise.
The included file's folder must not be above the including file's.

Links: with --cmake, configures the tree into a scratch folder and reads
CMake's own graph of direct dependencies (--graphviz: target_link_libraries
of every kind and add_dependencies, test programs included) and its file API
(the folder each target is made in). No target made in a table folder may
depend on a target made in a higher folder, save a pair the table names in
an "allow: <target> -> <target>" line (which must still be needed).

Prints one line per violation and exits 1 when there is any, 2 on misuse.
"""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache beside the sources
from layer_table import folder_of, production_sources, tree_and_table

INCLUDE = re.compile(r'^\s*#\s*(?:include|include_next|import)\s*([<"])([^>"]+)[>"]')
CONFIGURE_TIMEOUT = 600


def inside(root, path):
    """path relative to root when it lies under root, else None."""
    relative = os.path.relpath(path, root)
    if relative == os.pardir or relative.startswith(os.pardir + os.sep):
        return None
    return relative.replace(os.sep, "/")


def resolve(root, directory, quote, name):
    """The tree-relative file an include names, or None outside the tree."""
    candidates = ([directory] if quote == '"' else []) + [root]
    for base in candidates:
        path = os.path.join(base, name)
        if os.path.isfile(path):
            return inside(root, os.path.realpath(path))
    if quote != '"':
        return None  # a system header
    base = directory if name.startswith(".") else root
    return inside(root, os.path.normpath(os.path.join(base, name)))


def check_includes(root, layers):
    violations = []
    checked = 0
    for path, relative, own in production_sources(root, layers):
        directory = os.path.dirname(path)
        checked += 1
        with open(path, encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                quote, written = match.groups()
                included = resolve(root, directory, quote, written)
                target = folder_of(included, layers) if included else None
                if target is not None and layers[target] > layers[own]:
                    violations.append(
                        f"{relative}:{number}: {own}/ (layer {layers[own]}) includes "
                        f"{written} of {target}/ (layer {layers[target]})")
    return checked, violations


GRAPH_NODE = re.compile(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]*)"')
GRAPH_EDGE = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"')


def configure(cmake, root, build):
    """CMake's code model (where each target is made) and its graph of direct
    link and build-order dependencies, as ({name: target}, [(user, used)] by name)."""
    query = os.path.join(build, ".cmake", "api", "v1", "query")
    os.makedirs(query)
    open(os.path.join(query, "codemodel-v2"), "w").close()
    with open(os.path.join(build, "CMakeGraphVizOptions.cmake"), "w") as options:
        options.write("set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)\nset(GRAPHVIZ_GENERATE_DEPENDERS FALSE)\n")
    graph = os.path.join(build, "targets.dot")
    result = subprocess.run([cmake, "-S", root, "-B", build, f"--graphviz={graph}"], capture_output=True,
                            text=True, timeout=CONFIGURE_TIMEOUT)
    if result.returncode != 0:
        print(result.stdout + result.stderr, file=sys.stderr)
        print(f"{root}: CMake could not configure the tree", file=sys.stderr)
        sys.exit(2)
    replies = glob.glob(os.path.join(build, ".cmake", "api", "v1", "reply", "codemodel-v2-*.json"))
    if len(replies) != 1 or not os.path.isfile(graph):
        print(f"{build}: CMake wrote no code model or target graph", file=sys.stderr)
        sys.exit(2)
    with open(replies[0], encoding="utf-8") as f:
        model = json.load(f)
    targets = {}
    for configuration in model["configurations"][:1]:
        for entry in configuration["targets"]:
            with open(os.path.join(os.path.dirname(replies[0]), entry["jsonFile"]), encoding="utf-8") as f:
                target = json.load(f)
            targets[target["name"]] = target
    names = {}
    edges = []
    with open(graph, encoding="utf-8") as f:
        for line in f:
            node = GRAPH_NODE.match(line)
            if node:
                names[node.group(1)] = node.group(2)
            edge = GRAPH_EDGE.match(line)
            if edge:
                edges.append(edge.groups())
    return targets, [(names.get(a), names.get(b)) for a, b in edges]


def where(target, dependency, root):
    """The CMakeLists line that made the dependency, when CMake recorded it,
    else the target's own CMakeLists."""
    graph = target.get("backtraceGraph", {})
    nodes = graph.get("nodes", [])
    for entry in target.get("dependencies", []):
        if entry["id"] != dependency["id"]:
            continue
        backtrace = entry.get("backtrace")
        while backtrace is not None and backtrace < len(nodes):
            node = nodes[backtrace]
            file = graph["files"][node["file"]]
            if os.path.basename(file) == "CMakeLists.txt":
                return f"{inside(root, os.path.join(root, file)) or file}:{node.get('line', 0)}"
            backtrace = node.get("parent")
    source = target["paths"]["source"]
    return "CMakeLists.txt" if source == "." else f"{source}/CMakeLists.txt"


def check_links(cmake, root, layers, allowed):
    with tempfile.TemporaryDirectory(prefix="layers-") as build:
        targets, edges = configure(cmake, root, build)

    def folder(name):
        target = targets.get(name)
        if target is None:
            return None  # imported and system libraries
        source = target["paths"]["source"]
        return folder_of("" if source == "." else source, layers)

    violations = set()
    allowed_seen = set()
    for user, used in edges:
        own, other = folder(user), folder(used)
        if own is None or other is None or layers[other] <= layers[own]:
            continue  # benchmarks, fuzz targets and the root are not layered
        if (user, used) in allowed:
            allowed_seen.add((user, used))
            continue
        violations.add(
            f"{where(targets[user], targets[used], root)}: {own}/ (layer {layers[own]}) target {user} "
            f"depends on {used} of {other}/ (layer {layers[other]})")
    # An allowance no upward link needs any more is taken out of the table.
    for user, used in sorted(allowed - allowed_seen):
        violations.add(f"layer table: 'allow: {user} -> {used}' allows no upward link")
    return len(targets), sorted(violations)


def main(argv):
    args = argv[1:]
    cmake = None
    if "--cmake" in args:
        at = args.index("--cmake")
        if at + 1 >= len(args):
            print(__doc__.strip(), file=sys.stderr)
            return 2
        cmake = args[at + 1]
        del args[at:at + 2]
    tree = tree_and_table(args, __doc__)
    if tree is None:
        return 2
    root, layers, allowed = tree
    checked, violations = check_includes(root, layers)
    for violation in violations:
        print(violation)
    print(f"{checked} sources checked, {len(violations)} upward include(s)")
    failed = bool(violations)
    if cmake:
        targets, links = check_links(cmake, root, layers, allowed)
        for violation in links:
            print(violation)
        print(f"{targets} targets checked, {len(links)} upward link(s)")
        failed = failed or bool(links)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
