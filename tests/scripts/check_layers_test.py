#!/usr/bin/env python3
"""scripts/check_layers.py on tiny libraries and source trees built for each case."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_layers.py"
ORDER = ["core", "game", "catalog", "addons", "companion", "luasv", "reports", "updates", "selftest",
         "shell", "app"]


def write_archive(path, members):
    """A plain ar archive of the named members (no symbol index: nm reads the members)."""
    with open(path, "wb") as out:
        out.write(b"!<arch>\n")
        for name, data in members:
            out.write(f"{name + '/':<16}{0:<12}{0:<6}{0:<6}{644:<8}{len(data):<10}`\n".encode())
            out.write(data + (b"\n" if len(data) % 2 else b""))


def build_tree(root, code, sources):
    """One archive per library from `code` (library -> C text, default: an empty unit) and the
    source files `sources` (path under src/ -> text)."""
    libs = root / "lib"
    libs.mkdir()
    units = []
    for name in ORDER:
        c = root / f"{name}.c"
        c.write_text(code.get(name, f"int {name}_own_value;\n"))
        units.append(str(c))
    subprocess.run(["cc", "-c", *units], check=True, cwd=root)
    for name in ORDER:
        write_archive(libs / f"libkm_{name}.a", [(f"{name}.o", (root / f"{name}.o").read_bytes())])
    src = root / "src"
    src.mkdir()
    for path, text in sources.items():
        (src / path).parent.mkdir(parents=True, exist_ok=True)
        (src / path).write_text(text)
    return libs, src


def run_check(code, sources):
    with tempfile.TemporaryDirectory() as tmp:
        libs, src = build_tree(pathlib.Path(tmp), code, sources)
        done = subprocess.run([sys.executable, str(CHECK), str(libs), str(src)], capture_output=True, text=True)
        return done.returncode, done.stdout.replace(tmp + "/", "")


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, library code, sources, exit code, output)
            ("calls downward and includes of its own folder and below pass",
             {"core": "int core_value(void) { return 1; }\n",
              "catalog": "int core_value(void);\nint catalog_value(void) { return core_value(); }\n"},
             {"catalog/a.cpp": '#include "catalog/a.h"\n#include "game/b.h"\n#include "core/c.h"\n',
              "main.cpp": '#include "app/app_main.h"\n'},
             0, "layer check: the libraries keep their order\n"),
            ("a call upward names both libraries and the symbol",
             {"game": "int catalog_value(void);\nint game_value(void) { return catalog_value(); }\n",
              "catalog": "int catalog_value(void) { return 2; }\n"},
             {}, 1,
             "km_game uses km_catalog, which is above it: catalog_value\nlayer check: 1 problem(s)\n"),
            ("a symbol defined below as well as above counts as taken from below",
             {"game": "int shared_value(void);\nint game_value(void) { return shared_value(); }\n",
              "core": "int shared_value(void) { return 1; }\n",
              "app": "int other(void) { return 3; }\n"},
             {}, 0, "layer check: the libraries keep their order\n"),
            ("an include of app/ outside src/app",
             {}, {"updates/app_update.h": '#pragma once\n#include "app/dispatcher.h"\n'}, 1,
             "src/updates/app_update.h:2: src/updates includes app/, which is above it: "
             "#include \"app/dispatcher.h\"\nlayer check: 1 problem(s)\n"),
            ("the core including a subsystem",
             {}, {"core/app_state.h": '#include <string>\n#include "catalog/records.h"\n'}, 1,
             "src/core/app_state.h:2: src/core includes catalog/, which is above it: "
             "#include \"catalog/records.h\"\nlayer check: 1 problem(s)\n"),
        ]
        for what, code, sources, rc, output in cases:
            with self.subTest(what):
                self.assertEqual(run_check(code, sources), (rc, output))

    def test_a_missing_library_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            libs, src = build_tree(pathlib.Path(tmp), {}, {})
            (libs / "libkm_luasv.a").unlink()
            done = subprocess.run([sys.executable, str(CHECK), str(libs), str(src)], capture_output=True, text=True)
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stdout.replace(tmp + "/", ""),
                             "library missing: lib/libkm_luasv.a\nlayer check: 1 problem(s)\n")


if __name__ == "__main__":
    unittest.main()
