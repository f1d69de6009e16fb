#!/usr/bin/env python3
"""scripts/check-link-layers.py on small planted object files: what it accepts, and the exact errors."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-link-layers.py")

# (name, {folder/file.cpp: source}, expected exit code, expected error lines in order)
CASES = [
    ("calls down and to outside libraries",
     {"core/a.cpp": "int low() { return 1; }\n",
      "evaluation/b.cpp": "#include <cstdlib>\nint low();\nint high() { return low() + std::abs(-2); }\n"},
     0, []),
    ("a member declared low and defined high",
     {"tensor/t.cpp": "namespace q { struct T { void plot() const; }; }\nvoid show(const q::T& t) { t.plot(); }\n",
      "evaluation/p.cpp": "namespace q { struct T { void plot() const; }; void T::plot() const {} }\n"},
     1, ["error: tensor/ uses q::T::plot() const, defined in evaluation/"]),
    ("defined both in the folder and above",
     {"core/a.cpp": "int twice() { return 2; }\n", "core/b.cpp": "int twice();\nint four() { return twice() * 2; }\n",
      "evaluation/c.cpp": "int twice_again() { return 2; }\n"},
     0, []),
    ("a run member that the node classes' virtual tables name",
     {"ops/o.cpp": "namespace quelt { struct AddOp { virtual void run(); }; }\nvoid use(quelt::AddOp& a) { a.run(); }\n",
      "evaluation/r.cpp": "namespace quelt { struct AddOp { virtual void run(); }; void AddOp::run() {} }\n"},
     0, []),
]


class CheckLinkLayersTest(unittest.TestCase):
    def run_on(self, sources):
        with tempfile.TemporaryDirectory() as build:
            lines = []
            for path, text in sources.items():
                source = os.path.join(build, path)
                os.makedirs(os.path.dirname(source), exist_ok=True)
                with open(source, "w") as f:
                    f.write(text)
                subprocess.run(["c++", "-c", source, "-o", source + ".o"], check=True)
                lines.append("%s %s.o\n" % (path.split("/")[0], source))
            listing = os.path.join(build, "layer_objects.txt")
            with open(listing, "w") as f:
                f.writelines(lines)
            return subprocess.run([sys.executable, SCRIPT, "--objects", listing], capture_output=True, text=True)

    def test_cases(self):
        for name, sources, code, errors in CASES:
            with self.subTest(name):
                result = self.run_on(sources)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                got = [line for line in result.stdout.splitlines() if line.startswith("error: ")]
                self.assertEqual(got, errors)


if __name__ == "__main__":
    unittest.main()
