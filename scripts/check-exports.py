#!/usr/bin/env python3
"""Compares the dynamic symbols a shared library defines with its committed list.

Usage: check-exports.py <library> <list file> [--update]

The list holds one mangled symbol name per line (lines starting with # are comments), so a
change of a library's exported interface shows up as a reviewed diff of the list. Exits with 1
and names each difference (demangled) when the library and the list disagree; --update
rewrites the list from the library instead.
"""
import subprocess
import sys


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2])
    return names


def listed(path):
    with open(path) as f:
        return {line.strip() for line in f if line.strip() and not line.startswith("#")}


def demangle(names):
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    return out.splitlines()


def main(argv):
    if len(argv) not in (3, 4) or (len(argv) == 4 and argv[3] != "--update"):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    library, path = argv[1], argv[2]
    actual = exported(library)
    if len(argv) == 4:
        with open(path, "w") as f:
            f.write("# Dynamic symbols defined by %s (scripts/check-exports.py --update).\n" % library.rsplit("/", 1)[-1])
            f.writelines(name + "\n" for name in sorted(actual))
        return 0
    expected = listed(path)
    added = sorted(actual - expected)
    removed = sorted(expected - actual)
    for name, readable in zip(added, demangle(added)):
        print("exported but not listed: %s (%s)" % (readable, name))
    for name, readable in zip(removed, demangle(removed)):
        print("listed but not exported: %s (%s)" % (readable, name))
    if added or removed:
        print("%s: %d symbols differ from %s; if the change is meant, run with --update and commit the list"
              % (library, len(added) + len(removed), path))
        return 1
    print("%s: the %d exported symbols match %s" % (library, len(actual), path))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
