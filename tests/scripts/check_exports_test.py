#!/usr/bin/env python3
"""scripts/check-exports.py against a real library and altered lists.

Usage: check_exports_test.py <shared library that exports cancel_job, e.g. worker control>
"""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-exports.py")
LIBRARY = None


def exported():
    out = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], check=True, capture_output=True, text=True).stdout
    return sorted(line.split()[2] for line in out.splitlines() if len(line.split()) >= 3)


class CheckExportsTest(unittest.TestCase):
    def run_with(self, names, *extra):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "list.txt")
            with open(path, "w") as f:
                f.write("# a comment line\n" + "".join(n + "\n" for n in names))
            result = subprocess.run([sys.executable, SCRIPT, LIBRARY, path, *extra], capture_output=True, text=True)
            with open(path) as f:
                return result, f.read()

    def test_lists(self):
        symbols = exported()
        self.assertIn("cancel_job", symbols)
        # (name, list, exit code, lines the report must hold)
        cases = [
            ("the exact list", symbols, 0, []),
            ("a symbol missing from the list", [s for s in symbols if s != "cancel_job"], 1,
             ["exported but not listed: cancel_job (cancel_job)"]),
            ("a listed symbol the library lacks", symbols + ["_ZN5quelt3fooEv"], 1,
             ["listed but not exported: quelt::foo() (_ZN5quelt3fooEv)"]),
        ]
        for name, names, code, lines in cases:
            with self.subTest(name):
                result, _ = self.run_with(names)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                for line in lines:
                    self.assertIn(line + "\n", result.stdout)

    def test_update_writes_the_library_symbols(self):
        result, written = self.run_with(["_ZN5quelt3fooEv"], "--update")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([l for l in written.splitlines() if not l.startswith("#")], exported())


if __name__ == "__main__":
    LIBRARY = sys.argv.pop(1)
    unittest.main()
