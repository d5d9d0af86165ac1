#!/usr/bin/env python3
"""Keeps the subsystem libraries in one order, each using only those below it.

Reads the built static libraries with nm: a symbol one library needs that only a library above it
defines is a call upward. Also reads the sources: a file in one src/ folder may include headers only
from its own folder and those below it, so no folder but src/app includes app/ and the core includes
no other src/ folder.

  check_layers.py BUILD_LIB_FOLDER SOURCE_FOLDER
"""
import pathlib
import re
import subprocess
import sys

# From the ground up; each library may use only those before it.
ORDER = ["core", "game", "catalog", "addons", "companion", "luasv", "reports", "updates", "selftest",
         "shell", "app"]


ENTRY = re.compile(r"^\s*(?:[0-9a-fA-F]+)?\s+([A-Za-z?])\s+(.*)$")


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


def main():
    if len(sys.argv) != 3:
        print("usage: check_layers.py BUILD_LIB_FOLDER SOURCE_FOLDER")
        return 2
    lib_folder = pathlib.Path(sys.argv[1])
    src = pathlib.Path(sys.argv[2])
    problems = []

    archives = {}
    for name in ORDER:
        archive = lib_folder / f"libkm_{name}.a"
        if archive.exists():
            archives[name] = archive
        else:
            problems.append(f"library missing: {archive}")
    read = symbol_tables(list(archives.values())) if archives else {}
    tables = {name: read[str(archive)] for name, archive in archives.items()}
    for low_index, low in enumerate(ORDER):
        if low not in tables:
            continue
        _, needed = tables[low]
        for symbol in sorted(needed):
            below = any(symbol in tables[n][0] for n in ORDER[:low_index] if n in tables)
            if below:
                continue
            for high in ORDER[low_index + 1:]:
                if high in tables and symbol in tables[high][0]:
                    problems.append(f"km_{low} uses km_{high}, which is above it: {symbol}")
                    break

    include = re.compile(r'^\s*#\s*include\s*"([a-z_]+)/')
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
            continue
        parts = path.relative_to(src).parts
        if len(parts) < 2 or parts[0] not in ORDER:
            continue  # src/main.cpp is the executable itself, above every library
        folder = parts[0]
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = include.match(line)
            if not m or m.group(1) not in ORDER:
                continue
            target = m.group(1)
            if ORDER.index(target) > ORDER.index(folder):
                where = f"{path.relative_to(src.parent)}:{number}"
                problems.append(f"{where}: src/{folder} includes {target}/, which is above it: {line.strip()}")

    for problem in problems:
        print(problem)
    print(f"layer check: {len(problems)} problem(s)" if problems else "layer check: the libraries keep their order")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
