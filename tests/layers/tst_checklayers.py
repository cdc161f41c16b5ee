"""scripts/check-layers on small trees of its own: which #include lines it refuses, and that
it names the offending line. Each case lays down a tree with two or three folders."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

# (case, files {path: text}, refused, text the report must hold)
CASES = [
    ("downward include passes",
     {"src/core/kpelorarecords.h": "", "src/handler/h.cpp": '#include "kpelorarecords.h"\n'},
     False, ""),
    ("own folder passes",
     {"src/server/a.h": "", "src/server/a.cpp": '#include "a.h"\n'},
     False, ""),
    ("upward include refused",
     {"src/server/kpeloraipcserver.h": "", "src/ipc/x.cpp": '\n#include "kpeloraipcserver.h"\n'},
     True, 'src/ipc/x.cpp:2: "kpeloraipcserver.h" is in src/server'),
    ("include from a sibling refused",
     {"src/client/kpeloraclient.h": "", "src/handler/y.h": '#include "kpeloraclient.h"\n'},
     True, 'src/handler/y.h:1: "kpeloraclient.h" is in src/client'),
    ("path include refused",
     {"src/core/r.h": "", "src/entry/e.cpp": '#include "core/r.h"\n'},
     True, '"core/r.h": include by bare file name'),
    ("plug-in includes the plug-in interface",
     {"src/platform/imirvaneclient.h": "", "addons/mirvane/m.cpp": '#include "imirvaneclient.h"\n'},
     False, ""),
    ("plug-in includes another platform header",
     {"src/platform/jsonhelper.h": "", "addons/mirvane/m.cpp": '#include "jsonhelper.h"\n'},
     True, '"jsonhelper.h" is in src/platform'),
    ("platform test includes the test-support library",
     {"tests/support/kwireframe.h": "", "tests/platform/t.cpp": '#include "kwireframe.h"\n'},
     False, ""),
    ("platform test includes the generated service code",
     {"tests/platform/t.cpp": '#include "KPeloraServices.h"\n'},
     True, 'tests/platform/t.cpp:1: "KPeloraServices.h" is in gen'),
    ("platform test includes the support library's service messages",
     {"tests/support/kservicewire.h": "", "tests/platform/t.h": '#include "kservicewire.h"\n'},
     True, '"kservicewire.h" is in tests/support/service'),
    ("one name in two folders refused",
     {"src/core/same.h": "", "src/server/same.h": ""},
     True, "same.h is in both"),
]


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for case, files, refused, expected in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as root:
                for path, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                        f.write(text)
                run = subprocess.run([sys.executable, SCRIPT, "--root", root],
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 1 if refused else 0, run.stdout)
                self.assertIn(expected, run.stdout)

    def test_this_tree_passes(self):
        run = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout)


if __name__ == "__main__":
    unittest.main()
