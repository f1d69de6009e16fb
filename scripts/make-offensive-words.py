#!/usr/bin/env python3
"""Turns the English list of the naughty-words package into the text filter's word list.

usage: make-offensive-words.py <package/en.json> <output file>

Keeps, in file order, the entries that are lower-case words joined by single spaces (letters
a-z and spaces only); the few with digits, punctuation or emoji are left out, so every kept
entry matches exactly its own characters. Output: one entry a line, ASCII, "\\n" after each.
"""
import json
import re
import sys

WORDS = re.compile(r"[a-z]+(?: [a-z]+)*")


def fail(msg):
    sys.exit("make-offensive-words: error: " + msg)


def main():
    if len(sys.argv) != 3:
        fail("usage: make-offensive-words.py <package/en.json> <output file>")
    try:
        entries = json.load(open(sys.argv[1], encoding="utf-8"))
    except (OSError, ValueError) as e:
        fail("cannot read %s: %s" % (sys.argv[1], e))
    if not isinstance(entries, list) or not all(isinstance(e, str) for e in entries):
        fail("%s is not a list of strings" % sys.argv[1])
    kept = [e for e in entries if WORDS.fullmatch(e)]
    if not kept:
        fail("no entry of %s is a plain lower-case word or phrase" % sys.argv[1])
    with open(sys.argv[2], "w", encoding="ascii", newline="\n") as f:
        f.write("".join(e + "\n" for e in kept))


if __name__ == "__main__":
    main()
