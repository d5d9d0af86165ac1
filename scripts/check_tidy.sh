#!/usr/bin/env bash
# Runs clang-tidy with the tree's .clang-tidy (a small set of bug-finding checks) over every source of
# the tree that a build folder's compile commands name, and fails on any finding.
#
#   bash scripts/check_tidy.sh BUILD_FOLDER [FILE_REGEX]
#
# BUILD_FOLDER is a configured build, gcc's or clang's. FILE_REGEX narrows the run to the sources whose
# path in the tree it starts (say 'src/core/settings').
# A unity build (scripts/test.sh gives its clang sanitizer build, once built) is read as it compiles:
# each combined source is parsed once with its eight files, through the build's own precompiled header,
# which is clang 16's as clang-tidy's is. The heavy headers are then read and walked once per combined
# source instead of once per file, in about a third of the time. That each file still compiles on its
# own is the plain gcc build's to show. A build whose files compile one by one is read file by file.
# clang-tidy parses as clang 16 does, with the compiler's own warnings off: those are the builds' to
# give (every test build fails on one), and clang reads gcc's warning options otherwise.
# KM_TIDY_JOBS sets how many run at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?usage: check_tidy.sh BUILD_FOLDER [FILE_REGEX]}")
filter=${2:-}
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Writes the compile commands clang-tidy is to read, and the list of the tree's sources they cover.
# A gcc build's precompiled headers cannot be read by clang, which then stops: each source is given a
# copy of its header's text instead, which clang parses as gcc would have before precompiling it.
python3 - "$build" "$work" "$root" "$filter" <<'PY'
import json, pathlib, re, shutil, sys
build, work, root = map(pathlib.Path, sys.argv[1:4])
filter_prefix = sys.argv[4]
wanted = re.compile(rf"^{re.escape(str(root))}/{re.escape(filter_prefix) if filter_prefix else '(src|tests|bench|fuzz)/'}")
entries = json.loads((build / "compile_commands.json").read_text())
def own_copy(match):
    header = pathlib.Path(match.group(1))
    copy = work / "pch" / header.parent.relative_to(build) / header.name
    if not copy.exists():
        copy.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(header, copy)
    return f"-include {copy}"
chosen, covered = [], []
for entry in entries:
    source = entry["file"]
    if "/Unity/unity_" in source:
        parts = re.findall(r'^#include "([^"]+)"', pathlib.Path(source).read_text(), re.M)
    else:
        parts = [source]
    parts = [part for part in parts if wanted.match(part)]
    if not parts:
        continue
    entry["command"] = re.sub(r"-include (\S+/cmake_pch\.hxx)(?=\s)", own_copy, entry["command"])
    chosen.append(entry)
    covered += parts
# clang-tidy takes a source's checks from the .clang-tidy nearest above it, and a combined source
# lies in the build folder: the tree's files are copied to the same places there, so a combined
# source of tests/ reads tests/.clang-tidy as the tests themselves do.
if build != root:
    for folder in ("", "src", "tests", "bench", "fuzz"):
        config = root / folder / ".clang-tidy"
        if config.exists():
            (build / folder).mkdir(parents=True, exist_ok=True)
            shutil.copyfile(config, build / folder / ".clang-tidy")
(work / "compile_commands.json").write_text(json.dumps(chosen))
(work / "files").write_text("".join(f"{entry['file']}\n" for entry in chosen))
(work / "covered").write_text("".join(f"{part}\n" for part in sorted(set(covered))))
PY
if [ ! -s "$work/files" ]; then
  echo "clang-tidy: the compile commands of $build name no source under ${filter:-src/, tests/, bench/ or fuzz/}"
  exit 1
fi
# Every chosen compile command by its file's exact path: run-clang-tidy takes regular expressions.
files_regex="^($(sed 's/[][\.*^$+?(){}|]/\\&/g' "$work/files" | paste -sd'|'))\$"
status=0
run-clang-tidy-16 -p "$work" -quiet -j "${KM_TIDY_JOBS:-$(nproc)}" \
  -extra-arg=-w "$files_regex" >"$build/clang-tidy.log" 2>&1 || status=$?
# The findings and errors with their lines, without the counts of warnings in system headers.
grep -E '(warning|error): ' -A3 "$build/clang-tidy.log" | grep -v '^--$' || true
if [ "$status" != 0 ]; then
  echo "clang-tidy: findings above (the whole output is in $build/clang-tidy.log)"
  exit 1
fi
sources=$(wc -l <"$work/covered")
runs=$(wc -l <"$work/files")
if [ "$sources" = "$runs" ]; then
  echo "clang-tidy: no findings in $sources sources"
else
  echo "clang-tidy: no findings in $sources sources (in $runs combined ones)"
fi
