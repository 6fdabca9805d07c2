#!/usr/bin/env python3
"""The room check (cmake/check_rooms.py) on a small tree of its own: rooms low and high, high
may use low. Run as the build runs it, as a program."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "cmake" / "check_rooms.py"


class RoomCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.tmp.name)
        self.write("src/low/low.h", "#pragma once\n#include <string>\n#include \"low/other.h\"\n")
        self.write("src/low/other.h", "#pragma once\n")
        self.write("src/high/high.cpp",
                   "#include \"high/high.h\"\n#include \"low/low.h\"\n#include <boost/asio.hpp>\n")
        self.write("src/high/high.h", "#pragma once\n")

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def run_check(self, room, uses):
        files = sorted(str(p) for p in (self.root / "src" / room).iterdir())
        stamp = self.root / f"{room}.checked"
        r = subprocess.run([sys.executable, str(CHECKER), "--room", room, "--src", str(self.root / "src"),
                            "--root", str(self.root), "--stamp", str(stamp), "--uses", *uses, "--", *files],
                           capture_output=True, text=True)
        return r, stamp

    def test_includes_from_its_own_and_used_rooms_pass(self):
        for room, uses in (("low", []), ("high", ["low"])):
            with self.subTest(room=room):
                r, stamp = self.run_check(room, uses)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                self.assertTrue(stamp.exists())

    def test_an_upward_include_fails_naming_file_line_and_room(self):
        self.write("src/low/bad.h", "#pragma once\n\n#include \"high/high.h\"\n")
        r, stamp = self.run_check("low", [])
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"src{os.sep}low{os.sep}bad.h:3: error: includes high/high.h from room high, "
                      "which room low may not use (it may use: no other room;", r.stderr)
        self.assertFalse(stamp.exists())

    def test_a_room_not_in_the_uses_fails_even_when_it_is_lower(self):
        # The arrows are the table's: high may not reach past what it lists.
        r, _ = self.run_check("high", [])
        self.assertEqual(r.returncode, 1)
        self.assertIn("high.cpp:2: error: includes low/low.h from room low", r.stderr)

    def test_every_form_of_include_is_read(self):
        cases = [
            ("#include <high/high.h>\n", True),
            ("  #  include \"high/high.h\"\n", True),
            ("#if defined(_WIN32)\n#include \"high/win.h\"\n#endif\n", True),
            ("// #include \"high/high.h\"\n", False),
            ("#include \"highway/x.h\"\n", False),  # not a room
            ("#include \"high.h\"\n", False),       # no room named
        ]
        for text, refused in cases:
            with self.subTest(text=text):
                self.write("src/low/case.cpp", text)
                r, _ = self.run_check("low", [])
                self.assertEqual(r.returncode, 1 if refused else 0, r.stderr)

    def test_every_fault_is_listed(self):
        self.write("src/low/a.cpp", "#include \"high/high.h\"\n")
        self.write("src/low/b.h", "\n#include \"high/high.h\"\n")
        r, _ = self.run_check("low", [])
        self.assertIn("a.cpp:1:", r.stderr)
        self.assertIn("b.h:2:", r.stderr)
        self.assertIn("room low: 2 include(s)", r.stderr)


if __name__ == "__main__":
    unittest.main()
