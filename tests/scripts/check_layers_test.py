#!/usr/bin/env python3
"""scripts/check-layers.py on small planted trees: what it accepts, and the exact errors."""
import unittest

from planted_tree import run_on_tree


# (name, files of the tree {path: text}, expected exit code, expected error lines in order)
CASES = [
    ("lower includes only",
     {"core/a.cpp": '#include "quelt/core/a.hpp"\n#include "ai/x.pb.h"\n#include <vector>\n',
      "include/quelt/core/a.hpp": "",
      "schema/ai/x.proto": "",
      "ops/b.cpp": '#include "records/r.hpp"\n#include "quelt/core/a.hpp"\n',
      "records/r.hpp": '#include "quelt/logging.hpp"\n',
      "platform/logger/include/quelt/logging.hpp": ""},
     0, []),
    ("upward include of a source folder",
     {"core/a.cpp": '#include "evaluation/e.hpp"\n', "evaluation/e.hpp": ""},
     1, ['error: core/a.cpp: includes "evaluation/e.hpp" of evaluation/, a higher folder than core/']),
    ("public header including a higher public header",
     {"include/quelt/core/n.hpp": '#include "quelt/ops/v.hpp"\n', "include/quelt/ops/v.hpp": ""},
     1, ['error: include/quelt/core/n.hpp: includes "quelt/ops/v.hpp" of ops/, a higher folder than core/']),
    ("relative include inside a folder",
     {"worker_control/src/a.cpp": '#include "b.hpp"\n', "worker_control/src/b.hpp": '#include "quelt/logging.hpp"\n',
      "platform/logger/include/quelt/logging.hpp": ""},
     0, []),
    ("two folders including each other",
     {"records/r.hpp": '#include "ops/o.hpp"\n', "ops/o.hpp": '#include "records/r.hpp"\n'},
     1, ['error: records/r.hpp: includes "ops/o.hpp" of ops/, a higher folder than records/',
         "error: folders include each other: ops -> records -> ops"]),
    ("umbrella header belongs to the folder the layer list gives it",
     {"include/quelt/quelt.hpp": '#include "quelt/ops/v.hpp"\n', "include/quelt/ops/v.hpp": "",
      "core/a.cpp": '#include "quelt/quelt.hpp"\n', "samples/m.cpp": '#include "quelt/quelt.hpp"\n'},
     1, ['error: core/a.cpp: includes "quelt/quelt.hpp" of slim/, a higher folder than core/']),
    ("tests use their folder, lower folders, lower test support and shared support",
     {"tests/ops/t.cpp": '#include "ops/o.hpp"\n#include "tests/core/c.hpp"\n#include "tests/s.hpp"\n',
      "ops/o.hpp": "", "tests/core/c.hpp": '#include "core/a.hpp"\n', "core/a.hpp": "",
      "tests/s.hpp": '#include "core/a.hpp"\n', "tests/consumer/m.cpp": '#include "quelt/quelt.hpp"\n',
      "include/quelt/quelt.hpp": "", "bench/b.cpp": '#include "tests/s.hpp"\n#include "slim/w.hpp"\n',
      "slim/w.hpp": ""},
     0, []),
    ("tests using a higher folder or its test support",
     {"tests/core/t.cpp": '#include "evaluation/e.hpp"\n#include "tests/tensor/h.hpp"\n',
      "evaluation/e.hpp": "", "tests/tensor/h.hpp": ""},
     1, ['error: tests/core/t.cpp: includes "evaluation/e.hpp" of evaluation/, a higher folder than tests/core/',
         'error: tests/core/t.cpp: includes "tests/tensor/h.hpp" of tests/tensor/, a higher folder than tests/core/']),
    ("test code included outside tests/",
     {"bench/b.cpp": '#include "tests/inference/m.hpp"\n', "tests/inference/m.hpp": "",
      "evaluation/e.cpp": '#include "tests/s.hpp"\n', "tests/s.hpp": ""},
     1, ['error: bench/b.cpp: includes "tests/inference/m.hpp" of tests/inference/, test code',
         'error: evaluation/e.cpp: includes "tests/s.hpp" of tests/, test code']),
    ("shared test support using more than a test that includes it may",
     {"tests/s.hpp": '#include "tensor/t.hpp"\n', "tensor/t.hpp": "",
      "tests/core/a.cpp": '#include "tests/s.hpp"\n', "tests/evaluation/b.cpp": '#include "tests/s.hpp"\n'},
     1, ['error: tests/s.hpp: includes "tensor/t.hpp" of tensor/, a higher folder than tests/core/, which includes it']),
    ("public folder without a layer",
     {"include/quelt/gadgets/g.hpp": ""},
     1, ["error: include/quelt/gadgets/g.hpp: unknown public folder include/quelt/gadgets"]),
    ("includes in comments do not count",
     {"core/a.cpp": '// #include "evaluation/e.hpp"\n/* #include "evaluation/e.hpp" */\n', "evaluation/e.hpp": ""},
     0, []),
]


class CheckLayersTest(unittest.TestCase):
    def run_on(self, files):
        return run_on_tree("check-layers.py", files)

    def test_cases(self):
        for name, files, code, errors in CASES:
            with self.subTest(name):
                result = self.run_on(files)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                got = [line for line in result.stdout.splitlines() if line.startswith("error: ")]
                self.assertEqual(got, errors)

    def test_prints_the_folder_graph(self):
        result = self.run_on({"ops/b.cpp": '#include "records/r.hpp"\n#include "quelt/core/a.hpp"\n',
                              "records/r.hpp": "", "include/quelt/core/a.hpp": ""})
        self.assertEqual(result.returncode, 0)
        self.assertIn("  ops             -> core, records\n", result.stdout)


if __name__ == "__main__":
    unittest.main()
