#!/usr/bin/env python3
"""The layering check against a fixture tree with planted upward includes."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "check-layers.py")
FIXTURE = os.path.join(HERE, "fixtures", "layers")


def run(root, table):
    return subprocess.run([sys.executable, CHECK, root, table], capture_output=True, text=True,
                          timeout=60)


class CheckLayersTest(unittest.TestCase):
    def test_planted_upward_includes_fail_with_file_and_line(self):
        result = run(FIXTURE, os.path.join(FIXTURE, "layers.txt"))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        lines = [l for l in result.stdout.splitlines() if "includes" in l]
        self.assertEqual(sorted(lines), [
            "low/Base.cpp:2: low/ (layer 1) includes high/Top.h of high/ (layer 3)",
            "mid/Middle.cpp:4: mid/ (layer 2) includes high/Top.h of high/ (layer 3)",
        ])

    def test_tree_without_the_plants_passes(self):
        with tempfile.TemporaryDirectory() as work:
            tree = os.path.join(work, "tree")
            shutil.copytree(FIXTURE, tree)
            for relative, bad in (("low/Base.cpp", "high/Top.h"), ("mid/Middle.cpp", "high/Top.h")):
                path = os.path.join(tree, relative)
                with open(path) as f:
                    kept = [l for l in f if bad not in l]
                with open(path, "w") as f:
                    f.writelines(kept)
            result = run(tree, os.path.join(tree, "layers.txt"))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_malformed_table_is_refused(self):
        with tempfile.TemporaryDirectory() as work:
            table = os.path.join(work, "layers.txt")
            with open(table, "w") as f:
                f.write("low mid\n")
            result = run(FIXTURE, table)
            self.assertNotEqual(result.returncode, 0)
            self.assertNotEqual(result.returncode, 1)


if __name__ == "__main__":
    unittest.main()
