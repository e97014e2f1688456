#!/usr/bin/env python3
"""Checks that check_layers.py finds include cycles between library targets and link lists
that do not match the includes, on small trees of its own."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

SRC = "components/client/service/src"


def run(files, *flags):
    """Writes `files` (path -> text) under a fresh root and runs the check on it."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = check_layers.main(["--root", root, *flags])
        return rc, out.getvalue()


def module(name, deps=""):
    return f"tolv_module({name} DEPS {deps} fmt::fmt)\n" if deps else f"tolv_module({name})\n"


# Three layers: util below state below runtime.
BASE = {
    f"{SRC}/util/CMakeLists.txt": module("util"),
    f"{SRC}/util/text.hpp": "#pragma once\n",
    f"{SRC}/state/CMakeLists.txt": module("state", "tolv_util"),
    f"{SRC}/state/store.hpp": '#pragma once\n#include "util/text.hpp"\n',
    f"{SRC}/state/routes/route_store.cpp": '#include "state/store.hpp"\n',
    f"{SRC}/runtime/CMakeLists.txt": module("runtime", "tolv_state tolv_util"),
    f"{SRC}/runtime/controller/controller.cpp": '#include "state/store.hpp"\n#include "util/text.hpp"\n',
}


class CheckLayersTest(unittest.TestCase):
    # (what, files added to or replacing BASE, flags, fails?, texts the output holds)
    CASES = [
        ("layers as built", {}, ["--deps"], False, ["no cycle"]),
        ("one include closes a cycle", {f"{SRC}/util/more.cpp": '#include "runtime/controller/controller.hpp"\n',
                                        f"{SRC}/runtime/controller/controller.hpp": "#pragma once\n"},
         [], True, ["include cycle between 3 library targets", "util/more.cpp includes runtime/controller/controller.hpp"]),
        ("a sub-folder with a target of its own is a target apart",
         {f"{SRC}/state/kit/CMakeLists.txt": module("state_kit"),
          f"{SRC}/state/kit/cell.hpp": '#pragma once\n#include "state/store.hpp"\n',
          f"{SRC}/state/routes/route_store.cpp": '#include "state/kit/cell.hpp"\n'},
         [], True, ["tolv_state, tolv_state_kit"]),
        ("test code is not counted", {f"{SRC}/util/text_test.cpp": '#include "runtime/controller/controller.hpp"\n',
                                      f"{SRC}/util/testing/fake.hpp": '#include "state/store.hpp"\n',
                                      f"{SRC}/runtime/controller/controller.hpp": "#pragma once\n"},
         ["--deps"], False, ["no cycle"]),
        ("a link without an include", {f"{SRC}/state/CMakeLists.txt": module("state", "tolv_util tolv_runtime")},
         ["--deps"], True, ["links tolv_runtime without including them"]),
        ("an include without a link", {f"{SRC}/runtime/CMakeLists.txt": module("runtime", "tolv_state")},
         ["--deps"], True, ["includes tolv_util without linking them"]),
        ("generated messages belong to the proto library",
         {"proto/CMakeLists.txt": "add_library(tolv_proto STATIC x.proto)\n",
          f"{SRC}/state/routes/route_store.cpp": '#include "state/store.hpp"\n#include "api_v1.pb.h"\n'},
         ["--deps"], True, ["includes tolv_proto without linking them"]),
    ]

    def test_cases(self):
        for what, extra, flags, fails, texts in self.CASES:
            with self.subTest(what):
                rc, out = run({**BASE, **extra}, *flags)
                self.assertEqual(rc, 1 if fails else 0, out)
                for text in texts:
                    self.assertIn(text, out)


if __name__ == "__main__":
    unittest.main()
