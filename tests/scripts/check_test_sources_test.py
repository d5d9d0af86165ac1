#!/usr/bin/env python3
"""tests/check_test_sources.cmake, run as a script on small test trees built for each case.

  check_test_sources_test.py [CMAKE]
"""
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "tests" / "check_test_sources.cmake"
CMAKE = sys.argv.pop(1) if len(sys.argv) > 1 else "cmake"
PROGRAMS = ["core", "updates"]


def not_built(path):
    return (f"tests/{path} is not built: a test program takes only the *_test.cpp files directly in its "
            "folder, and no CMake file of the tests names this one (rename a test file to *_test.cpp; "
            "name a probe, shim or driver where it is built)")


def no_program(folder, files):
    return (f"tests/{folder} holds test sources ({files}) but no test program: km_test_folder({folder}) "
            f"in tests/CMakeLists.txt builds them into {folder}_tests")


def run_check(files):
    """The check's exit code and the text of each error it gives, its lines joined."""
    with tempfile.TemporaryDirectory() as tmp:
        tests = pathlib.Path(tmp) / "tests"
        for path, text in {"core/a_test.cpp": "", "updates/b_test.cpp": "", **files}.items():
            (tests / path).parent.mkdir(parents=True, exist_ok=True)
            (tests / path).write_text(text)
        done = subprocess.run([CMAKE, f"-DKM_TESTS_DIR={tests}", f"-DKM_TEST_PROGRAM_FOLDERS={';'.join(PROGRAMS)}",
                               "-P", str(CHECK)], capture_output=True, text=True)
    errors = [" ".join(block.split("Call Stack")[0].split()) for block in
              re.split(r"CMake Error at [^\n]*\(message\):\n", done.stderr)[1:]]
    return done.returncode, errors


class CheckTestSources(unittest.TestCase):
    def test_cases(self):
        probes = ("add_executable(probe ${CMAKE_CURRENT_SOURCE_DIR}/core/probe.cpp)\n"
                  "add_library(drive SHARED ${CMAKE_CURRENT_SOURCE_DIR}/core/drive.c++)\n"
                  'set(sources "${PROJECT_SOURCE_DIR}/tests/luasv/reader_fuzz.cpp")\n')
        cases = [
            # (what, files under tests/ beside a test of each program folder, exit code, errors)
            ("tests, support sources, headers and named probes, shims and drivers pass",
             {"CMakeLists.txt": probes, "core/probe.cpp": "", "core/drive.c++": "", "core/fixtures.h": "",
              "luasv/reader_fuzz.cpp": "", "support/fake_thing.cpp": "", "support/fake_thing.h": "",
              "updates/CMakeLists.shims.cmake": "add_library(s SHARED ${CMAKE_CURRENT_LIST_DIR}/shim.c)\n",
              "updates/shim.c": "", "e2e/CMakeLists.txt": "add_executable(t ${CMAKE_CURRENT_SOURCE_DIR}/tool.cc)\n",
              "e2e/tool.cc": "", "e2e/road.py": "", "page/mods.test.js": ""},
             0, []),
            ("a test file whose name the test glob does not take, beside others",
             {"updates/app_update_tests.cpp": "TEST(A, B) {}\n"}, 1, [not_built("updates/app_update_tests.cpp")]),
            ("a test of another suffix, one in a folder below a program's and one directly in tests/",
             {"core/deeper/c_test.cpp": "", "core/d_test.cc": "", "e_test.cpp": ""}, 1,
             [not_built("core/d_test.cc"), not_built("core/deeper/c_test.cpp"), not_built("e_test.cpp")]),
            ("a folder of tests without a test program",
             {"widgets/knob_test.cpp": "", "widgets/dial_test.cpp": "", "widgets/widget_fixtures.h": ""}, 1,
             [no_program("widgets", "dial_test.cpp, knob_test.cpp")]),
            ("a source that CMake files name only inside longer names, or in another folder",
             {"CMakeLists.txt": "configure_file(core/probe.cpp.in probe.h)\n"
                                "add_executable(x ${CMAKE_CURRENT_SOURCE_DIR}/encore/probe.cpp)\n",
              "updates/CMakeLists.probe.cmake": "add_executable(y ${CMAKE_CURRENT_LIST_DIR}/probe.cpp)\n",
              "core/probe.cpp": "", "core/probe.cpp.in": "", "encore/probe.cpp": "", "updates/probe.cpp": ""},
             1, [not_built("core/probe.cpp")]),
        ]
        for what, files, rc, errors in cases:
            with self.subTest(what):
                self.assertEqual(run_check(files), (rc, errors))


if __name__ == "__main__":
    unittest.main()
