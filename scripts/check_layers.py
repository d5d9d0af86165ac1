#!/usr/bin/env python3
"""Keeps the libraries to the graph the CMake files under src/ declare.

Those files list, as `set(KM_USES_<library> ...)`, the libraries each library may use (src/CMakeLists.txt
the subsystems', a backend's folder its own); a library may also use whatever those use in turn. The
library km_<name> is built from the folder src/<name>, and a name with an underscore from the nested
folder (km_shell_gtk from src/shell/gtk). The check reads every built static library with nm, wherever
it stands under the build folder: a symbol one library needs that only a library outside its uses
defines is a call upward (into a library that uses it) or sideways (into one that neither uses it nor
is used by it). It also reads the sources: a file in one library's folder may include headers only
from its own folder and the folders its library uses, however the include is spelt ("addons/x.h",
<addons/x.h> or "../addons/x.h"), so no folder but src/app includes app/ and the core includes no
other src/ folder. Sources are the C and C++ files of every suffix, headers (.h, .hpp, .inc, ...) and
translation units (.c, .cpp, .cc, ...) alike. Every folder directly under src/ that holds sources must
declare its list, and no source but main.cpp, the program's entry, stands directly in src/. The
declared graph itself must run one way: no library may come round to itself.

  check_layers.py BUILD_LIB_FOLDER SOURCE_FOLDER
"""
import pathlib
import re
import subprocess
import sys

USES = re.compile(r"^\s*set\(\s*KM_USES_(\w+)((?:\s+\w+)*)\s*\)", re.MULTILINE)
ENTRY = re.compile(r"^\s*(?:[0-9a-fA-F]+)?\s+([A-Za-z?])\s+(.*)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
# The suffixes of C and C++ headers (with the files of inline and template code that headers pull in)
# and of C and C++ translation units (with C++ module units), as the compilers and the usual tools
# take them.
HEADER_SUFFIXES = {".h", ".hh", ".hpp", ".hxx", ".h++", ".H", ".inc", ".inl", ".ipp", ".tcc", ".tpp", ".txx"}
UNIT_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".c++", ".cp", ".C", ".cppm", ".ixx"}
SOURCE_SUFFIXES = HEADER_SUFFIXES | UNIT_SUFFIXES


def declared_uses(src):
    """Each library's declared uses: src/CMakeLists.txt's table first, in its order, then those of the
    folders below; none without that table."""
    table = USES.findall((src / "CMakeLists.txt").read_text())
    if not table:
        return {}
    for path in sorted(p for p in src.rglob("CMakeLists.txt") if p.parent != src):
        table += USES.findall(path.read_text())
    return {name: list(uses.split()) for name, uses in table}


def library_of(parts, uses):
    """The library whose folder holds the path given by its folder names under src/ (the deepest
    folder that is a library's own) and that folder, or none."""
    for depth in range(len(parts), 0, -1):
        name = "_".join(parts[:depth])
        if name in uses:
            return name, "/".join(parts[:depth])
    return None


def included_library(path, src, spelt, uses):
    """The library whose folder holds the header an include names: "x/y.h" and <x/y.h> under src/,
    "../x/y.h" from the including file's folder."""
    if spelt.startswith("."):
        target = (path.parent / spelt).resolve()
        try:
            parts = target.relative_to(src.resolve()).parts
        except ValueError:
            return None
    else:
        parts = pathlib.PurePosixPath(spelt).parts
    return library_of(parts[:-1], uses)


def reach(uses):
    """For each library: every library it may use, through the declared uses of those as well."""
    reached = {}
    for name in uses:
        seen, todo = set(), list(uses[name])
        while todo:
            other = todo.pop()
            if other not in seen:
                seen.add(other)
                todo.extend(uses.get(other, []))
        reached[name] = seen
    return reached


def graph_problems(uses, reached):
    problems = []
    for name, listed in uses.items():
        for other in listed:
            if other not in uses:
                problems.append(f"km_{name} is declared to use km_{other}, which is not one of the libraries")
        if name in reached[name]:
            problems.append(f"km_{name} comes round to itself through the libraries it uses")
    return problems


def direction(reached, low, high):
    return "above it" if low in reached[high] else "beside it"


def symbol_tables(archives):
    """For each archive: the external symbols it defines and the ones it needs from elsewhere.
    One nm run reads them all."""
    out = subprocess.run(["nm", "-A", "-C", "-g", *map(str, archives)], check=True, capture_output=True,
                         text=True).stdout
    tables = {str(a): (set(), set()) for a in archives}
    for line in out.splitlines():
        for archive, (defined, needed) in tables.items():
            if line.startswith(archive + ":"):
                _, _, entry = line[len(archive) + 1:].partition(":")
                m = ENTRY.match(entry)
                if m:
                    kind, name = m.groups()
                    if kind == "U":
                        needed.add(name)
                    elif kind not in ("w", "v"):
                        defined.add(name)
                break
    return {a: (d, n - d) for a, (d, n) in tables.items()}


def call_problems(lib_folder, uses, reached):
    problems = []
    archives = {}
    for name in uses:
        found = sorted(lib_folder.rglob(f"libkm_{name}.a"))
        if found:
            archives[name] = found[0]
        else:
            problems.append(f"library missing: {lib_folder / f'libkm_{name}.a'}")
    read = symbol_tables(list(archives.values())) if archives else {}
    tables = {name: read[str(archive)] for name, archive in archives.items()}
    for low, (_, needed) in tables.items():
        for symbol in sorted(needed):
            if any(symbol in tables[n][0] for n in reached[low] if n in tables):
                continue
            for high, (defined, _) in tables.items():
                if high != low and symbol in defined:
                    problems.append(f"km_{low} uses km_{high}, which is {direction(reached, low, high)}: {symbol}")
                    break
    return problems


def sources(src):
    return [p for p in sorted(src.rglob("*")) if p.suffix in SOURCE_SUFFIXES and p.is_file()]


def undeclared_folders(src, uses):
    """Each folder under src/ that holds sources but belongs to no library with a declared list: nothing
    would hold its includes and calls. A folder inside a library's own (src/shell/tools) is that
    library's; src/main.cpp is the executable itself, above every library."""
    problems = []
    for top in sorted({p.relative_to(src).parts[0] for p in sources(src) if p.parent != src}):
        if library_of((top,), uses) is None:
            problems.append(f"src/{top} holds sources but no build file declares set(KM_USES_{top} ...): "
                            "it must declare the libraries it uses")
    return problems


def loose_sources(src):
    """Each source directly in src/ but main.cpp: it belongs to no library, so nothing would hold its
    includes and calls."""
    return [f"src/{p.name} stands directly in src/, where only main.cpp (the program's entry) and "
            "CMakeLists.txt belong: it goes into the folder of the library it belongs to"
            for p in sources(src) if p.parent == src and p.name != "main.cpp"]


def include_problems(src, uses, reached):
    problems = []
    for path in sources(src):
        own = library_of(path.relative_to(src).parts[:-1], uses)
        if own is None:
            continue  # a source directly in src/ (loose_sources names all but main.cpp), a folder without a list
        library, folder = own
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            included = included_library(path, src, m.group(1), uses) if m else None
            if included is None:
                continue
            target, target_folder = included
            if target != library and target not in reached[library]:
                where = f"{path.relative_to(src.parent)}:{number}"
                problems.append(f"{where}: src/{folder} includes {target_folder}/, which is "
                                f"{direction(reached, library, target)}: {line.strip()}")
    return problems


def main():
    if len(sys.argv) != 3:
        print("usage: check_layers.py BUILD_LIB_FOLDER SOURCE_FOLDER")
        return 2
    lib_folder = pathlib.Path(sys.argv[1])
    src = pathlib.Path(sys.argv[2])
    uses = declared_uses(src)
    if not uses:
        problems = [f"{src / 'CMakeLists.txt'} declares no KM_USES_ lists"]
    else:
        reached = reach(uses)
        problems = (graph_problems(uses, reached) + undeclared_folders(src, uses) + loose_sources(src)
                    + call_problems(lib_folder, uses, reached) + include_problems(src, uses, reached))

    for problem in problems:
        print(problem)
    print(f"layer check: {len(problems)} problem(s)" if problems else "layer check: the libraries keep their order")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
