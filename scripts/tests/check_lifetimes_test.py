#!/usr/bin/env python3
"""The lifetime check against a fixture tree with every planted form."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "check-lifetimes.py")
FIXTURE = os.path.join(HERE, "fixtures", "lifetimes")


def run(root, table):
    return subprocess.run([sys.executable, CHECK, root, table], capture_output=True, text=True,
                          timeout=60)


class CheckLifetimesTest(unittest.TestCase):
    def test_every_planted_form_is_reported_at_its_line(self):
        result = run(FIXTURE, os.path.join(FIXTURE, "layers.txt"))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        found = sorted(l.split(": ", 1)[0] for l in result.stdout.splitlines() if ": " in l)
        expected = sorted(
            [f"lib/Planted.cpp:{n}" for n in (4, 5, 6, 9, 12, 13, 14, 16, 17, 18, 19, 21)] +
            ["lib/Planted.hh:3", "lib/Planted.ipp:1"])
        self.assertEqual(found, expected, result.stdout)

    def test_look_alikes_tests_and_other_folders_pass(self):
        with tempfile.TemporaryDirectory() as work:
            tree = os.path.join(work, "tree")
            shutil.copytree(FIXTURE, tree)
            for name in ("Planted.cpp", "Planted.hh", "Planted.ipp"):
                os.remove(os.path.join(tree, "lib", name))
            result = run(tree, os.path.join(tree, "layers.txt"))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("1 sources checked, 0 ", result.stdout)

    def test_malformed_table_is_refused(self):
        with tempfile.TemporaryDirectory() as work:
            table = os.path.join(work, "layers.txt")
            with open(table, "w") as f:
                f.write("lib\n")
            result = run(FIXTURE, table)
            self.assertEqual(result.returncode, 2, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
