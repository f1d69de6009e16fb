#!/usr/bin/env python3
"""Lists the library functions whose definition is longer than a line limit (default 80).

Scans every C++ source of the tree except tests/, bench/, fuzz/, build folders and .deps/.
A function's length counts the lines from its name to its closing brace. The scan matches
braces after removing comments, string and character literals and preprocessor lines; it
follows namespace, class and extern "C" scopes and measures each function body found there
(lambdas and local classes count toward the function that holds them).

Prints "file:line name length" lines, longest first, and exits with 0; with --check it exits
with 1 when any function is over the limit. Usage:
    long-functions.py [--root <source root>] [--max <lines>] [--check]
"""
import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".hpp", ".h", ".inl", ".ipp")
SKIPPED_TOP = {"tests", "bench", "fuzz", ".deps", ".git"}

CLASS_HEAD_RE = re.compile(r"^(?:template\s*<.*>\s*)?(?:typedef\s+)?(class|struct|union|enum)\b", re.DOTALL)
NAMESPACE_HEAD_RE = re.compile(r"^(?:inline\s+)?namespace\b|^extern\s+\"C\"")
NAME_RE = re.compile(r"((?:[\w~]+(?:<[^()]*?>)?\s*::\s*)*(?:operator\s*(?:\(\)|[^\s(]+)|~?\w+))\s*$")
CONTROL_WORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof"}


def skipped(rel_path):
    top = rel_path.split(os.sep, 1)[0]
    return top in SKIPPED_TOP or top.startswith("build")


def blank_out(text):
    """The text with comments, literals and preprocessor lines replaced by spaces (newlines kept)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        line_start = False
        if c not in "/uULR\"'\n":
            # The common case: a character that opens no comment or literal.
            out.append(c)
            i += 1
            continue
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + raw.group(1) + '"', i)
            end = n if end < 0 else end + len(raw.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        if c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(j + 1, n)
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        if c == "\n":
            line_start = True
        out.append(c)
        i += 1
    return "".join(out)


def depth_zero(header, wanted):
    """Positions of the characters in wanted found outside (), [] and {} (brackets themselves count as outside)."""
    depth = 0
    found = []
    for pos, c in enumerate(header):
        if c in ")]}":
            depth -= 1
        if depth == 0 and c in wanted:
            found.append(pos)
        if c in "([{":
            depth += 1
    return found


def parameter_list_start(header):
    """The position of the opening parenthesis of a function's parameter list, or -1."""
    for pos in depth_zero(header, "("):
        before = header[:pos].rstrip()
        if before.endswith(("operator", "__attribute__", "alignas", "__declspec")):
            continue
        return pos
    return -1


def function_name(header):
    start = parameter_list_start(header)
    if start < 0:
        return None
    before = header[:start]
    match = NAME_RE.search(before)
    if not match:
        return None
    name = re.sub(r"\s+", "", match.group(1))
    if name in CONTROL_WORDS:
        return None
    # An "=" outside parentheses makes the header a variable with an initialiser.
    for pos in depth_zero(header, "="):
        around = header[max(0, pos - 12):pos + 2]
        if "operator" not in around and not re.search(r"[=!<>]=|=[=]", around[-3:]):
            return None
    return name


def in_initialiser_list(header):
    """True when the header is a constructor head whose member initialiser list has begun."""
    start = parameter_list_start(header)
    if start < 0:
        return False
    closing = depth_zero(header[start:], ")")
    if not closing:
        return False
    # The first parenthesis at depth zero of the slice is the list itself; find its end.
    depth = 0
    end = -1
    for pos in range(start, len(header)):
        if header[pos] == "(":
            depth += 1
        elif header[pos] == ")":
            depth -= 1
            if depth == 0:
                end = pos
                break
    if end < 0:
        return False
    tail = header[end + 1:]
    tail_no_scope = tail.replace("::", "  ")
    return ":" in tail_no_scope and re.search(r"[\w>]\s*$", header) is not None


def matching_brace(text, open_pos):
    depth = 0
    for pos in range(open_pos, len(text)):
        if text[pos] == "{":
            depth += 1
        elif text[pos] == "}":
            depth -= 1
            if depth == 0:
                return pos
    return len(text) - 1


def functions_in(text):
    """(line, name, length) of every function body found at namespace or class scope."""
    found = []
    pos = 0
    header_start = 0
    n = len(text)
    while pos < n:
        c = text[pos]
        if c in ";}":
            pos += 1
            header_start = pos
            continue
        if c != "{":
            pos += 1
            continue
        header = text[header_start:pos].strip()
        header_only = " ".join(header.split())
        if NAMESPACE_HEAD_RE.match(header_only) or (CLASS_HEAD_RE.match(header_only) and "(" not in header_only.split(":")[0]):
            if header_only.startswith("enum") or re.match(r"^(?:template\s*<.*>\s*)?enum\b", header_only):
                pos = matching_brace(text, pos) + 1
                header_start = pos
                continue
            # Namespaces and classes open a scope whose members are scanned in turn.
            pos += 1
            header_start = pos
            continue
        if in_initialiser_list(header_only):
            # A member initialised with braces inside a constructor's initialiser list.
            pos = matching_brace(text, pos) + 1
            continue
        close = matching_brace(text, pos)
        name = function_name(header_only)
        if name:
            name_pos = header_start + len(text[header_start:pos]) - len(text[header_start:pos].lstrip())
            first_paren = parameter_list_start(text[name_pos:pos])
            name_line_pos = name_pos + (first_paren if first_paren >= 0 else 0)
            first_line = text.count("\n", 0, name_line_pos) + 1
            last_line = text.count("\n", 0, close) + 1
            found.append((first_line, name, last_line - first_line + 1))
        pos = close + 1
        header_start = pos
    return found


def scan(root, limit):
    results = []
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        dirs[:] = sorted(d for d in dirs if not skipped(os.path.normpath(os.path.join(rel_folder, d))))
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            rel = os.path.normpath(os.path.relpath(path, root))
            with open(path, encoding="utf-8", errors="replace") as f:
                text = blank_out(f.read())
            for line, fname, length in functions_in(text):
                if length > limit:
                    results.append((length, rel, line, fname))
    results.sort(key=lambda r: (-r[0], r[1], r[2]))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--max", type=int, default=80, help="longest length allowed (lines)")
    parser.add_argument("--check", action="store_true", help="exit with 1 when a function is longer")
    args = parser.parse_args()
    results = scan(os.path.abspath(args.root), args.max)
    for length, rel, line, name in results:
        print(f"{rel}:{line} {name} {length}")
    if not results:
        print(f"long-functions: no library function is longer than {args.max} lines")
    return 1 if args.check and results else 0


if __name__ == "__main__":
    sys.exit(main())
