#!/usr/bin/env python3
"""Checks that every folder of the tree includes only folders below it.

The folders, from the lowest layer up (the layout list of the design notes). A source may
include headers of its own folder and of any folder listed before it; an include of a folder
listed after it, or a cycle between folders, fails the check. Public headers under
include/quelt/<sub>/ count as the folder they belong to; the umbrella header quelt/quelt.hpp
counts as the highest folder it includes.

Prints the folder dependency graph (which folder includes which) and exits with 1 on a
violation. Usage: check-layers.py [--root <source root>]
"""
import argparse
import os
import re
import sys

LAYERS = [
    "schema",
    "platform",
    "core",
    "records",
    "ops",
    "serialization",
    "tensor",
    "inference",
    "evaluation",
    "worker_control",
    "worker",
    "slim",
    "samples",
]

# include/quelt/<sub>/ -> the folder whose sources define what the headers declare.
PUBLIC_FOLDERS = {
    "core": "core",
    "records": "records",
    "ops": "ops",
    "tensor": "tensor",
    "inference": "inference",
    "workload_management": "inference",
    "util": "inference",
    "evaluation": "evaluation",
    "serialization": "serialization",
    "ipc": "slim",
    "slim": "slim",
}
UMBRELLA = "include/quelt/quelt.hpp"

SOURCE_SUFFIXES = (".cpp", ".cc", ".hpp", ".h", ".def", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.DOTALL)
    return re.sub(r"//[^\n]*", "", text)


def folder_of_file(root, path):
    """The layer a file of the tree belongs to, or None for files outside the layered folders."""
    rel = os.path.relpath(path, root).replace(os.sep, "/")
    parts = rel.split("/")
    if parts[0] == "include" and len(parts) >= 3 and parts[1] == "quelt":
        if rel == UMBRELLA:
            return "umbrella"
        if len(parts) == 3:
            return None
        return PUBLIC_FOLDERS.get(parts[2], "unknown public folder include/quelt/" + parts[2])
    if parts[0] in LAYERS:
        return parts[0]
    return None


def schema_header(root, name):
    """True for headers generated from schema/ (protobuf and flatbuffers)."""
    for suffix, source in ((".pb.h", ".proto"), ("_generated.h", ".fbs")):
        if name.endswith(suffix) and os.path.isfile(os.path.join(root, "schema", name[: -len(suffix)] + source)):
            return True
    return False


def resolve(root, includer, name, public_dirs):
    """The file an include names inside the tree, "schema" for generated headers, None outside."""
    local = os.path.join(os.path.dirname(includer), name)
    if os.path.isfile(local):
        return local
    for base in [root] + public_dirs:
        candidate = os.path.join(base, name)
        if os.path.isfile(candidate):
            return candidate
    if schema_header(root, name):
        return "schema"
    return None


def layered_files(root):
    # schema/ holds schema files and the host programs that generate them from the operation
    # table; only its generated headers take part, as the lowest layer.
    for top in LAYERS[1:] + ["include"]:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for f in sorted(filenames):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(dirpath, f)


def public_include_dirs(root):
    """include/ and the include/ folders of the platform libraries and worker control."""
    dirs = [os.path.join(root, "include")]
    for top in LAYERS:
        base = os.path.join(root, top)
        for dirpath, dirnames, _ in os.walk(base):
            dirnames.sort()
            if os.path.basename(dirpath) == "include":
                dirs.append(dirpath)
                dirnames[:] = []
    return dirs


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(root):
    public_dirs = public_include_dirs(root)
    edges = {}  # (from folder, to folder) -> first (file, include)
    problems = []
    umbrella_targets = set()
    files = list(layered_files(root))
    file_folder = {}
    for path in files:
        file_folder[path] = folder_of_file(root, path)
    for path in files:
        folder = file_folder[path]
        if folder is None:
            continue
        if folder.startswith("unknown"):
            problems.append("%s: %s" % (os.path.relpath(path, root), folder))
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = strip_comments(f.read())
        for _, name in INCLUDE_RE.findall(text):
            target = resolve(root, path, name, public_dirs)
            if target is None:
                continue  # system and third-party headers
            to = "schema" if target == "schema" else file_folder.get(target) or folder_of_file(root, target)
            if to is None or to == folder or to.startswith("unknown"):
                continue
            if folder == "umbrella":
                umbrella_targets.add(to)
                continue
            edges.setdefault((folder, to), (os.path.relpath(path, root), name))
    # The umbrella header counts as the highest folder it includes.
    umbrella_level = max(umbrella_targets, key=LAYERS.index) if umbrella_targets else None
    final = {}
    for (a, b), where in edges.items():
        if b == "umbrella":
            if umbrella_level is None:
                continue
            b = umbrella_level
        if a != b:
            final.setdefault((a, b), where)
    graph = {}
    for (a, b), (path, name) in sorted(final.items()):
        graph.setdefault(a, set()).add(b)
        if LAYERS.index(b) > LAYERS.index(a):
            problems.append('%s: includes "%s" of %s/, a higher folder than %s/' % (path, name, b, a))
    cycle = find_cycle(graph)
    if cycle:
        problems.append("folders include each other: " + " -> ".join(cycle))
    return graph, umbrella_level, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    graph, umbrella_level, problems = check(root)
    print("folder dependency graph (lowest first):")
    for folder in LAYERS:
        if folder in graph or any(folder in deps for deps in graph.values()):
            deps = sorted(graph.get(folder, ()), key=LAYERS.index)
            print("  %-15s -> %s" % (folder, ", ".join(deps) if deps else "(nothing)"))
    if umbrella_level:
        print("  (quelt/quelt.hpp counts as %s/)" % umbrella_level)
    for p in problems:
        print("error: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
