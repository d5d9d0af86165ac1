#!/usr/bin/env python3
"""scripts/check_layers.py on tiny libraries and source trees built for each case."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_layers.py"
sys.path.insert(0, str(ROOT / "scripts"))
import check_layers  # noqa: E402

# The graph the real build files declare, as the check reads it: the subsystems' lists in
# src/CMakeLists.txt, a backend's (a name with an underscore: shell_gtk) in its own folder's.
DECLARED = check_layers.declared_uses(ROOT / "src")
USES = {name: listed for name, listed in DECLARED.items() if "_" not in name}
BACKEND_USES = {name: listed for name, listed in DECLARED.items() if "_" in name}


def write_archive(path, members):
    """A plain ar archive of the named members (no symbol index: nm reads the members)."""
    with open(path, "wb") as out:
        out.write(b"!<arch>\n")
        for name, data in members:
            out.write(f"{name + '/':<16}{0:<12}{0:<6}{0:<6}{644:<8}{len(data):<10}`\n".encode())
            out.write(data + (b"\n" if len(data) % 2 else b""))


def cmake_table(uses):
    """The KM_USES_ lists as a CMake file writes them: one set() a library among other commands,
    a long list wrapped onto a second line."""
    lines = ["function(km_subsystem_library name folder)", "endfunction()"]
    for name, listed in uses.items():
        words = " ".join(listed[:4]) + ("\n    " + " ".join(listed[4:]) if len(listed) > 4 else "")
        lines.append(f"set(KM_USES_{name}{' ' if listed else ''}{words})")
    return "\n".join(lines) + "\n"


def build_tree(root, code, sources, uses=USES | BACKEND_USES):
    """One archive per library of `uses` from `code` (library -> C text, default: an empty unit),
    src/CMakeLists.txt declaring `uses`, and the source files `sources` (path under src/ -> text)."""
    libs = root / "lib"
    libs.mkdir()
    units = []
    for name in uses:
        c = root / f"{name}.c"
        c.write_text(code.get(name, f"int {name}_own_value;\n"))
        units.append(str(c))
    subprocess.run(["cc", "-c", *units], check=True, cwd=root)
    for name in uses:
        write_archive(libs / f"libkm_{name}.a", [(f"{name}.o", (root / f"{name}.o").read_bytes())])
    src = root / "src"
    src.mkdir()
    (src / "CMakeLists.txt").write_text(cmake_table({n: u for n, u in uses.items() if n not in BACKEND_USES}))
    for name, listed in uses.items():
        if name in BACKEND_USES:
            folder = src.joinpath(*name.split("_"))
            folder.mkdir(parents=True)
            (folder / "CMakeLists.txt").write_text(cmake_table({name: listed}))
    for path, text in sources.items():
        (src / path).parent.mkdir(parents=True, exist_ok=True)
        (src / path).write_text(text)
    return libs, src


def run_check(code, sources, uses=USES | BACKEND_USES):
    with tempfile.TemporaryDirectory() as tmp:
        libs, src = build_tree(pathlib.Path(tmp), code, sources, uses)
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
              "game/d.cpp": '#include "../core/c.h"\n#include <core/e.h>\n#include <gtk/gtk.h>\n',
              "shell/gtk/w.cpp": '#include "shell/gtk/w.h"\n#include "shell/page_files.h"\n#include "w.h"\n',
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
            ("a call sideways, into a library that neither uses it nor is used by it",
             {"luasv": "int catalog_value(void);\nint luasv_value(void) { return catalog_value(); }\n",
              "catalog": "int catalog_value(void) { return 2; }\n"},
             {}, 1,
             "km_luasv uses km_catalog, which is beside it: catalog_value\nlayer check: 1 problem(s)\n"),
            ("a call from the GTK backend into addons",
             {"shell_gtk": "int addons_value(void);\nint window_value(void) { return addons_value(); }\n",
              "addons": "int addons_value(void) { return 4; }\n"},
             {}, 1,
             "km_shell_gtk uses km_addons, which is beside it: addons_value\nlayer check: 1 problem(s)\n"),
            ("the GTK backend including addons, and the shell including its backend",
             {}, {"shell/gtk/w.cpp": '#include "shell/page_files.h"\n#include "addons/install.h"\n',
                  "shell/page_files.cpp": '#include "shell/gtk/gtk_shell.h"\n'}, 1,
             "src/shell/gtk/w.cpp:2: src/shell/gtk includes addons/, which is beside it: "
             "#include \"addons/install.h\"\n"
             "src/shell/page_files.cpp:1: src/shell includes shell/gtk/, which is above it: "
             "#include \"shell/gtk/gtk_shell.h\"\nlayer check: 2 problem(s)\n"),
            ("an include in angle brackets",
             {}, {"game/game_folder.cpp": '#include <string>\n#include <addons/toc.h>\n'}, 1,
             "src/game/game_folder.cpp:2: src/game includes addons/, which is above it: "
             "#include <addons/toc.h>\nlayer check: 1 problem(s)\n"),
            ("an include through the parent folder",
             {}, {"core/files.cpp": '#include "core/files.h"\n#include "../addons/toc.h"\n',
                  "shell/gtk/w.cpp": '#include "../../addons/toc.h"\n'}, 1,
             "src/core/files.cpp:2: src/core includes addons/, which is above it: "
             "#include \"../addons/toc.h\"\n"
             "src/shell/gtk/w.cpp:1: src/shell/gtk includes addons/, which is beside it: "
             "#include \"../../addons/toc.h\"\nlayer check: 2 problem(s)\n"),
            ("a folder without a declared list, whatever it includes",
             {}, {"extra/extra.cpp": '#include "addons/install.h"\n#include "app/dispatcher.h"\n',
                  "extra/extra.h": "#pragma once\n", "shell/tools/tool.cpp": "#include <string>\n"}, 1,
             "src/extra holds sources but no build file declares set(KM_USES_extra ...): it must declare "
             "the libraries it uses\nlayer check: 1 problem(s)\n"),
            ("a source directly in src/ beside main.cpp, whatever its suffix",
             {}, {"main.cpp": '#include "app/app_main.h"\n', "CMakeLists.extra.cmake": "\n",
                  "helpers.hpp": "#pragma once\n", "start.cc": '#include "core/text.h"\n'}, 1,
             "src/helpers.hpp stands directly in src/, where only main.cpp (the program's entry) and "
             "CMakeLists.txt belong: it goes into the folder of the library it belongs to\n"
             "src/start.cc stands directly in src/, where only main.cpp (the program's entry) and "
             "CMakeLists.txt belong: it goes into the folder of the library it belongs to\n"
             "layer check: 2 problem(s)\n"),
            ("a folder that holds headers of another suffix only",
             {}, {"extra/extra.hpp": "#pragma once\n"}, 1,
             "src/extra holds sources but no build file declares set(KM_USES_extra ...): it must declare "
             "the libraries it uses\nlayer check: 1 problem(s)\n"),
            ("the shell including a subsystem beside it",
             {}, {"shell/page_files.cpp": '#include "shell/page_files.h"\n#include "catalog/records.h"\n'}, 1,
             "src/shell/page_files.cpp:2: src/shell includes catalog/, which is beside it: "
             "#include \"catalog/records.h\"\nlayer check: 1 problem(s)\n"),
        ]
        for what, code, sources, rc, output in cases:
            with self.subTest(what):
                self.assertEqual(run_check(code, sources), (rc, output))

    def test_every_source_suffix_is_read(self):
        """A header or unit of any C or C++ suffix in the core that includes a floor above it."""
        suffixes = [".h", ".hh", ".hpp", ".hxx", ".h++", ".H", ".inc", ".inl", ".ipp", ".tcc", ".tpp", ".txx",
                    ".c", ".cc", ".cpp", ".cxx", ".c++", ".cp", ".C", ".cppm", ".ixx"]
        names = sorted(f"part{suffix}" for suffix in suffixes)
        include = '#include "catalog/records.h"'
        expected = "".join(f"src/core/{name}:1: src/core includes catalog/, which is above it: {include}\n"
                           for name in names)
        self.assertEqual(run_check({}, {f"core/{name}": include + "\n" for name in names}),
                         (1, expected + f"layer check: {len(names)} problem(s)\n"))

    def test_the_declared_graph(self):
        cases = [
            # (what, declared uses, library code, exit code, output)
            ("a library may use what the libraries it uses use",
             {"core": [], "game": ["core"], "catalog": ["game"]},
             {"core": "int core_value(void) { return 1; }\n",
              "catalog": "int core_value(void);\nint catalog_value(void) { return core_value(); }\n"},
             0, "layer check: the libraries keep their order\n"),
            ("uses that come round in a circle",
             {"core": [], "game": ["core", "catalog"], "catalog": ["game"]}, {}, 1,
             "km_game comes round to itself through the libraries it uses\n"
             "km_catalog comes round to itself through the libraries it uses\nlayer check: 2 problem(s)\n"),
            ("a use of a library the table does not have",
             {"core": [], "game": ["core", "ui"]}, {}, 1,
             "km_game is declared to use km_ui, which is not one of the libraries\nlayer check: 1 problem(s)\n"),
        ]
        for what, uses, code, rc, output in cases:
            with self.subTest(what):
                self.assertEqual(run_check(code, {}, uses), (rc, output))

    def test_a_tree_without_the_table_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            libs, src = build_tree(pathlib.Path(tmp), {}, {})
            (src / "CMakeLists.txt").write_text("add_subdirectory(shell)\n")
            done = subprocess.run([sys.executable, str(CHECK), str(libs), str(src)], capture_output=True, text=True)
            self.assertEqual((done.returncode, done.stdout.replace(tmp + "/", "")),
                             (1, "src/CMakeLists.txt declares no KM_USES_ lists\nlayer check: 1 problem(s)\n"))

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
