#!/usr/bin/env python3
"""The layering check against a fixture tree with planted upward includes and
links; every planted line carries the word "planted"."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "check-layers.py")
FIXTURE = os.path.join(HERE, "fixtures", "layers")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")


def run(root, table, *extra):
    return subprocess.run([sys.executable, CHECK, root, table, *extra], capture_output=True, text=True,
                          timeout=300)


def reported(result, word):
    return sorted(l for l in result.stdout.splitlines() if word in l)


def without_plants(work):
    tree = os.path.join(work, "tree")
    shutil.copytree(FIXTURE, tree)
    for directory, _, files in os.walk(tree):
        for name in files:
            path = os.path.join(directory, name)
            with open(path) as f:
                kept = [l for l in f if "planted" not in l]
            with open(path, "w") as f:
                f.writelines(kept)
    return tree


class CheckLayersTest(unittest.TestCase):
    def test_every_include_form_is_resolved_and_fails_with_file_and_line(self):
        result = run(FIXTURE, os.path.join(FIXTURE, "layers.txt"))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        low = "low/ (layer 1) includes {} of high/ (layer 3)"
        self.assertEqual(reported(result, "includes"), sorted([
            "low/Angle.cpp:3: " + low.format("high/Top.h"),
            "low/Base.cpp:2: " + low.format("high/Top.h"),
            "low/Detail.ipp:1: " + low.format("high/Top.h"),
            "low/DotDot.cpp:2: " + low.format("./../high/Top.h"),
            "low/DotDot.cpp:3: " + low.format("low/../high/Top.h"),
            "low/Inline.hh:2: " + low.format("high/Top.h"),
            "low/Relative.cpp:2: " + low.format("../high/Top.h"),
            "mid/Middle.cpp:4: mid/ (layer 2) includes high/Top.h of high/ (layer 3)",
        ]))

    def test_every_planted_link_fails_with_its_folder(self):
        result = run(FIXTURE, os.path.join(FIXTURE, "layers.txt"), "--cmake", CMAKE)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(reported(result, " depends on "), [
            "low/CMakeLists.txt: low/ (layer 1) target low_lib depends on high_lib of high/ (layer 3)",
            "low/CMakeLists.txt:5: low/ (layer 1) target low_tests depends on high_prog of high/ (layer 3)",
            "mid/CMakeLists.txt: mid/ (layer 2) target mid_extra depends on high_lib of high/ (layer 3)",
            "mid/CMakeLists.txt: mid/ (layer 2) target mid_lib depends on high_lib of high/ (layer 3)",
        ])

    def test_tree_without_the_plants_passes(self):
        with tempfile.TemporaryDirectory() as work:
            tree = without_plants(work)
            result = run(tree, os.path.join(tree, "layers.txt"), "--cmake", CMAKE)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("10 sources checked, 0 upward include(s)", result.stdout)

    def test_an_allowed_link_passes_and_a_stale_allowance_fails(self):
        with tempfile.TemporaryDirectory() as work:
            tree = without_plants(work)
            with open(os.path.join(tree, "low", "CMakeLists.txt"), "a") as f:
                f.write("add_dependencies(low_tests high_prog)\n")
            table = os.path.join(tree, "layers.txt")
            with open(table, "a") as f:
                f.write("allow: low_tests -> high_prog  # the reason\n")
            result = run(tree, table, "--cmake", CMAKE)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            with open(table, "a") as f:
                f.write("allow: mid_lib -> high_lib\n")
            result = run(tree, table, "--cmake", CMAKE)
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertIn("'allow: mid_lib -> high_lib' allows no upward link", result.stdout)

    def test_malformed_table_is_refused(self):
        with tempfile.TemporaryDirectory() as work:
            table = os.path.join(work, "layers.txt")
            for text in ("low mid\n", "1: low\nallow: low_lib\n"):
                with open(table, "w") as f:
                    f.write(text)
                result = run(FIXTURE, table)
                self.assertEqual(result.returncode, 2, text + result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
