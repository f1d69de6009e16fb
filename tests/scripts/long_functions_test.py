#!/usr/bin/env python3
"""scripts/long-functions.py --check on small planted trees: what it counts, and its exit code."""
import unittest

from planted_tree import run_on_tree


def body(lines, filler="    x += 1;\n"):
    """A function body of `lines` lines in all, from its name to its closing brace."""
    return "int f(int x) {\n" + filler * (lines - 2) + "}\n"


# (name, files of the tree {path: text}, --max, expected exit code, expected "file:line name length" lines)
CASES = [
    ("at the limit", {"core/a.cpp": body(5)}, 5, 0, []),
    ("one line over", {"core/a.cpp": body(6)}, 5, 1, ["core/a.cpp:1 f 6"]),
    ("a lambda counts toward its function",
     {"core/a.cpp": "int f() {\n    auto g = [] {\n        return 1;\n    };\n    return g();\n}\n"}, 5, 1,
     ["core/a.cpp:1 f 6"]),
    ("braces in comments and texts do not open scopes",
     {"core/a.cpp": 'int f() {\n    // }\n    const char* t = "}";\n    /* } */\n    return 0;\n}\n'
                    "int g() {\n    return 1;\n}\n"}, 5, 1, ["core/a.cpp:1 f 6"]),
    ("members of classes in namespaces, qualified names, longest first",
     {"ops/b.hpp": "namespace q {\nstruct S {\n    int m() {\n        int a = 0;\n        return a;\n    }\n};\n}\n",
      "ops/b.cpp": "int q::S::n() {\n" + "    ;\n" * 6 + "}\n"}, 3, 1,
     ["ops/b.cpp:1 q::S::n 8", "ops/b.hpp:3 m 4"]),
    ("a constructor's braced member initialisers are not functions",
     {"core/c.cpp": "C::C() : v_{1, 2}, w_{3} {\n    ;\n    ;\n}\n"}, 3, 1, ["core/c.cpp:1 C::C 4"]),
    ("tests, benchmarks, fuzz targets and build folders are not scanned",
     {"tests/t.cpp": body(30), "bench/b.cpp": body(30), "fuzz/z.cpp": body(30), "build-x/g.cpp": body(30),
      "core/a.cpp": body(3)}, 5, 0, []),
]


class LongFunctionsTest(unittest.TestCase):
    def run_on(self, files, limit):
        return run_on_tree("long-functions.py", files, "--max", str(limit), "--check")

    def test_cases(self):
        for name, files, limit, code, listed in CASES:
            with self.subTest(name):
                result = self.run_on(files, limit)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                expected = listed or [f"long-functions: no library function is longer than {limit} lines"]
                self.assertEqual(result.stdout.splitlines(), expected)


if __name__ == "__main__":
    unittest.main()
