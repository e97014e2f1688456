#!/usr/bin/env python3
"""Checks that unity_names.py keeps files that share a file-local name out of one batch."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unity_names  # noqa: E402


def batches(batch_size, *sources):
    with tempfile.TemporaryDirectory() as folder:
        paths = []
        for index, text in enumerate(sources):
            path = os.path.join(folder, f"f{index}.cpp")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            paths.append(path)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            unity_names.main([str(batch_size), *paths])
        items = out.getvalue().split(";")
        return [int(batch) for batch in items[1::2]]


class UnityNamesTest(unittest.TestCase):
    # (what, first file, second file, apart?)
    CASES = [
        ("anonymous function", "namespace {\nint parse(int v) { return v; }\n}",
         "namespace {\nint parse(long v) { return 1; }\n}", True),
        ("static function", "namespace a {\nstatic void log_it() {}\n}",
         "static int log_it(int) { return 0; }", True),
        ("namespace-scope constexpr", "namespace tolv::x {\nconstexpr std::string_view kTarget = \"a\";\n}",
         "namespace tolv::y {\nconstexpr auto kTarget{\"b\"};\n}", True),
        ("class in a named namespace", "namespace tolv {\nclass Fixture : public Base {\n};\n}",
         "namespace tolv {\nstruct Fixture {};\n}", True),
        ("alias", "namespace {\nusing Bytes = std::vector<int>;\n}",
         "namespace t {\nusing Bytes = std::string;\n}", True),
        ("macro", "#define CHECK_OK(x) x\n", "#define CHECK_OK(x) (x)\n", True),
        ("internal overload of a function the other file calls",
         "namespace t {\nstd::string_view kind_name(unsigned k);\nvoid log_it() { print(kind_name(2)); }\n}",
         "namespace {\nstd::string_view kind_name(int k) { return k ? \"A\" : \"B\"; }\n}", True),
        ("internal function beside a file that only names it", "namespace {\nint helper() { return 1; }\n}",
         "namespace t {\nint helper_count = 0;\nstruct S { int helper; };\n}", False),
        ("different names", "namespace {\nint one() { return 1; }\n}",
         "namespace {\nint two() { return 2; }\n}", False),
        ("test macros and using-declarations", "namespace {\nusing std::chrono::seconds;\nTEST(A, B) {}\n}",
         "namespace {\nusing std::chrono::seconds;\nTEST(A, C) {}\n}", False),
        ("names in comments and strings", "// static int hidden();\nnamespace {\nconst char* t = \"{\";\n}",
         "/* namespace { int hidden(); } */\nint t2 = 0;", False),
        ("extern linkage and function bodies", "namespace tolv {\nint api() { int local = 1; return local; }\n}",
         "namespace tolv {\nint other() { int local = 2; return local; }\n}", False),
    ]

    def test_cases(self):
        for what, first, second, apart in self.CASES:
            with self.subTest(what):
                got = batches(8, first, second)
                self.assertEqual(got[0] != got[1], apart, got)

    def test_batch_size_and_later_files_fill_earlier_batches(self):
        clash = "namespace {\nint same() { return 0; }\n}"
        self.assertEqual(batches(2, clash, clash, "int a();", "int b();"), [0, 1, 0, 1])
        self.assertEqual(batches(1, "int a();", "int b();"), [0, 1])


if __name__ == "__main__":
    unittest.main()
