"""The layer table (cmake/layers.txt) and the production sources of its
folders, shared by the layering and lifetime checks."""
import os
import sys

SKIPPED_DIRS = {"tests", "fuzz", "bench"}
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".h++", ".ipp", ".inl", ".tpp", ".tcc", ".inc",
                   ".def", ".c", ".cc", ".cpp", ".cxx", ".c++")


def read_table(path):
    """({folder: layer}, {(target, target)} of the links the table allows);
    exits 2 on a malformed line."""
    layers = {}
    allowed = set()
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            level, _, folders = line.partition(":")
            if level.strip() == "allow":
                user, arrow, used = folders.partition("->")
                if not arrow or len(user.split()) != 1 or len(used.split()) != 1:
                    print(f"{path}:{number}: expected 'allow: <target> -> <target>'", file=sys.stderr)
                    sys.exit(2)
                allowed.add((user.strip(), used.strip()))
                continue
            if not level.strip().isdigit() or not folders.split():
                print(f"{path}:{number}: expected '<layer>: <folders>'", file=sys.stderr)
                sys.exit(2)
            for folder in folders.split():
                layers[folder] = int(level)
    return layers, allowed


def tree_and_table(args, usage):
    """(source tree, {folder: layer}, allowed links) from the arguments
    <source tree> [<layer table>], the table defaulting to the tree's
    cmake/layers.txt; None, with the usage printed, on any other count."""
    if len(args) not in (1, 2):
        print(usage.strip(), file=sys.stderr)
        return None
    root = os.path.realpath(args[0])
    layers, allowed = read_table(args[1] if len(args) == 2 else os.path.join(root, "cmake", "layers.txt"))
    return root, layers, allowed


def folder_of(relative, layers):
    """The longest table folder that relative lies in, or None."""
    best = None
    for folder in layers:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def production_sources(root, layers):
    """(path, tree-relative path, table folder) of every C/C++ file of the
    table's folders, test folders, fuzz targets and benchmarks excluded; a
    folder nested in another table folder yields its files once, as its own."""
    for folder in sorted(layers):
        top = os.path.join(root, folder)
        if not os.path.isdir(top):
            continue
        for directory, subdirs, files in os.walk(top):
            subdirs[:] = sorted(d for d in subdirs if d not in SKIPPED_DIRS)
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, root).replace(os.sep, "/")
                if folder_of(relative, layers) == folder:
                    yield path, relative, folder
