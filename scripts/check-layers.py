#!/usr/bin/env python3
"""Checks that every folder of the tree includes only folders below it.

The folders, from the lowest layer up, are those of cmake/layers.txt (the one list of them,
which the build also reads). A source may include headers of its own folder and of any folder
listed before it; an include of a folder listed after it, or a cycle between folders, fails the
check. Public headers under include/quelt/<name> count as the folder the list gives <name>.

Tests: tests/<folder>/ may include <folder> and the folders below it, the test support of those
folders (tests/<lower folder>/) and the shared test support (tests/*.hpp), which in turn may
include only what every test folder that includes it may. A test folder named after no folder
of the list (an outside consumer) counts as the highest folder. Nothing outside tests/ includes
test code, but the benchmarks (bench/) share the test support of tests/*.hpp (the models the
runner tests and benchmarks run, for instance). schema/ takes part only through its generated headers, as the lowest layer (its
programs generate the schema from the operation table).

Prints the folder dependency graph (which folder includes which) and exits with 1 on a
violation. Usage: check-layers.py [--root <source root>] [--layers <file>]
"""
import argparse
import os
import re
import sys

from quelt_layers import DEFAULT_FILE, read_layers

SOURCE_SUFFIXES = (".cpp", ".cc", ".hpp", ".h", ".def", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
SHARED_TEST_SUPPORT = "tests"
SHARED_TEST_SUPPORT_USERS = ("bench",)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.DOTALL)
    return re.sub(r"//[^\n]*", "", text)


def folder_of_file(root, path, layers, public):
    """The folder a file of the tree counts as ("tests/<folder>" and "tests" for test code), or
    None for files outside the layered folders."""
    rel = os.path.relpath(path, root).replace(os.sep, "/")
    parts = rel.split("/")
    if parts[0] == "include" and len(parts) >= 3 and parts[1] == "quelt":
        if len(parts) == 3:
            return public.get(parts[2])
        return public.get(parts[2], "unknown public folder include/quelt/" + parts[2])
    if parts[0] == "tests":
        return SHARED_TEST_SUPPORT if len(parts) == 2 else "tests/" + parts[1]
    if parts[0] in layers:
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


def layered_files(root, layers):
    for top in layers[1:] + ["include", "tests"]:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for f in sorted(filenames):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(dirpath, f)


def public_include_dirs(root, layers):
    """include/ and the include/ folders of the platform libraries and worker control."""
    dirs = [os.path.join(root, "include")]
    for top in layers:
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


def level_of(folder, layers):
    """The layer index a folder, or a test folder, counts as."""
    if folder.startswith("tests/"):
        mirrored = folder[len("tests/"):]
        return layers.index(mirrored) if mirrored in layers else len(layers) - 1
    return layers.index(folder)


def check(root, layers, public):
    public_dirs = public_include_dirs(root, layers)
    edges = {}  # (from folder, to folder) -> [(file, include)]
    support_includes = []  # (shared support file, include, folder it reaches)
    support_users = {}  # shared support file -> the test folders that include it
    problems = []
    files = list(layered_files(root, layers))
    file_folder = {path: folder_of_file(root, path, layers, public) for path in files}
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
            to = "schema" if target == "schema" else file_folder.get(target) or folder_of_file(root, target, layers,
                                                                                                public)
            if to is None or to == folder or to.startswith("unknown"):
                continue
            where = (os.path.relpath(path, root), name)
            if to == SHARED_TEST_SUPPORT:
                if folder.startswith("tests/") or folder in SHARED_TEST_SUPPORT_USERS:
                    support_users.setdefault(os.path.normpath(target), set()).add(folder)
                    continue
            if folder == SHARED_TEST_SUPPORT:
                support_includes.append((os.path.normpath(path), where, to))
                continue
            edges.setdefault((folder, to), []).append(where)
    graph = {}
    for (a, b), places in sorted(edges.items()):
        graph.setdefault(a, set()).add(b)
        for path, name in places:
            if b.startswith("tests") and not a.startswith("tests/"):
                problems.append('%s: includes "%s" of %s/, test code' % (path, name, b))
            elif level_of(b, layers) > level_of(a, layers):
                problems.append('%s: includes "%s" of %s/, a higher folder than %s/' % (path, name, b, a))
    for support, (path, name), to in support_includes:
        users = sorted(support_users.get(support, ()), key=lambda u: level_of(u, layers))
        if users and level_of(to, layers) > level_of(users[0], layers):
            problems.append('%s: includes "%s" of %s/, a higher folder than %s/, which includes it' %
                            (path, name, to, users[0]))
    cycle = find_cycle(graph)
    if cycle:
        problems.append("folders include each other: " + " -> ".join(cycle))
    return graph, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--layers", default=DEFAULT_FILE)
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    layers, public = read_layers(args.layers)
    graph, problems = check(root, layers, public)
    print("folder dependency graph (lowest first):")
    order = layers + ["tests/" + f for f in layers] + sorted(
        f for f in graph if f.startswith("tests/") and f[len("tests/"):] not in layers)
    key = lambda f: (f.startswith("tests"), level_of(f, layers) if f != SHARED_TEST_SUPPORT else -1, f)
    for folder in order:
        if folder in graph or any(folder in deps for deps in graph.values()):
            deps = sorted(graph.get(folder, ()), key=key)
            print("  %-15s -> %s" % (folder, ", ".join(deps) if deps else "(nothing)"))
    for p in problems:
        print("error: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
