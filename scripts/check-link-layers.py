#!/usr/bin/env python3
"""Checks that no folder's objects need a symbol that only a higher folder's objects define.

The include check (check-layers.py) cannot see a function declared in a lower folder's header
and defined in a higher folder's source: the lower folder's objects then call up into the
higher one at link time. This reads the global symbols of every object file the build makes
for the layered folders (cmake/layers.txt) and names each symbol a folder's objects leave
undefined that no object of that folder or of a lower one defines, but a higher folder's do.
Symbols defined nowhere in the tree (system and third-party libraries) are not checked.

The build writes the object files of each folder to layer_objects.txt in its folder.
Exits with 1 on a violation. Usage: check-link-layers.py --objects <layer_objects.txt> [--layers <file>]
"""
import argparse
import os
import re
import subprocess
import sys

from quelt_layers import DEFAULT_FILE, read_layers

DEFINED_TYPES = set("TDBRGSVWCiu")

# Uses that the design makes on purpose: (folder, higher folder, pattern of demangled names, why).
# The node classes are declared in core/ and ops/ with their evaluation members (run and the
# cache lookups, under QUELT_WITH_EVALUATION) defined beside the evaluator in evaluation/, so
# the classes' virtual tables, emitted in ops/, name them.
ALLOWED = [
    ("ops", "evaluation",
     re.compile(r"^(quelt::\w+::(run|lookup_cache|load_from_cache)\(\)|(vtable|typeinfo) for quelt::NodeOp)$"),
     "evaluation members of the node classes"),
]


def objects_by_folder(listing):
    """{folder: [object files]} from the build's list of "<folder> <object file>" lines."""
    found = {}
    with open(listing) as f:
        for line in f:
            folder, _, path = line.strip().partition(" ")
            if path:
                found.setdefault(folder, []).append(path)
    return found


def symbols(paths):
    """(defined global symbols, undefined symbols) of a list of object files."""
    defined, undefined = set(), set()
    for start in range(0, len(paths), 200):
        out = subprocess.run(["nm", "-P", "-g"] + paths[start:start + 200], check=True, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 2 or line.endswith(":"):
                continue
            name, kind = parts[0], parts[1]
            if kind == "U":
                undefined.add(name)
            elif kind in DEFINED_TYPES:
                defined.add(name)
    return defined, undefined


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout
    return dict(zip(names, out.splitlines()))


def check(listing, layers):
    objects = objects_by_folder(listing)
    table = {folder: symbols(paths) for folder, paths in objects.items()}
    problems = []
    for i, folder in enumerate(layers):
        if folder not in table:
            continue
        below = set()
        for lower in layers[: i + 1]:
            below |= table.get(lower, (set(), set()))[0]
        missing = table[folder][1] - below
        higher = {}
        for upper in layers[i + 1:]:
            for name in missing & table.get(upper, (set(), set()))[0]:
                higher.setdefault(name, upper)
        names = demangle(sorted(higher))
        for name in sorted(higher, key=lambda n: (higher[n], names[n])):
            if any(folder == a and higher[name] == b and pattern.match(names[name]) for a, b, pattern, _ in ALLOWED):
                continue
            problems.append("%s/ uses %s, defined in %s/" % (folder, names[name], higher[name]))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objects", required=True, help='the build\'s layer_objects.txt ("<folder> <object file>" lines)')
    parser.add_argument("--layers", default=DEFAULT_FILE)
    args = parser.parse_args()
    layers, _ = read_layers(args.layers)
    problems = check(args.objects, layers)
    for p in problems:
        print("error: " + p)
    if not problems:
        print("no folder's objects use a symbol defined only above it")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
