#!/usr/bin/env bash
# Runs clang-tidy with the tree's .clang-tidy (a small set of bug-finding checks) over every source of
# the tree that a build folder's compile commands name, and fails on any finding.
#
#   bash scripts/check_tidy.sh BUILD_FOLDER [FILE_REGEX]
#
# BUILD_FOLDER is a configured gcc build (scripts/test.sh gives its plain test build); FILE_REGEX
# narrows the run to the sources whose path in the tree it starts (say 'src/core/settings').
# clang-tidy parses them as clang 16 does, with the compiler's own warnings off: those are the
# builds' to give (every test build fails on one), and clang reads gcc's warning options otherwise.
# KM_TIDY_JOBS sets how many run at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?usage: check_tidy.sh BUILD_FOLDER [FILE_REGEX]}")
filter=${2:-}
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The build's precompiled headers are gcc's: clang cannot read them and stops. Each source is given
# a copy of its header's text instead, which clang parses as gcc would have before precompiling it.
python3 - "$build" "$work" <<'PY'
import json, pathlib, re, shutil, sys
build, work = map(pathlib.Path, sys.argv[1:])
entries = json.loads((build / "compile_commands.json").read_text())
def own_copy(match):
    header = pathlib.Path(match.group(1))
    copy = work / "pch" / header.parent.relative_to(build) / header.name
    if not copy.exists():
        copy.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(header, copy)
    return f"-include {copy}"
for entry in entries:
    entry["command"] = re.sub(r"-include (\S+/cmake_pch\.hxx)", own_copy, entry["command"])
(work / "compile_commands.json").write_text(json.dumps(entries))
PY
# The tree's own sources, not those generated into the build folder.
files_regex="^${root}/${filter:-(src|tests|bench|fuzz)/}"
status=0
run-clang-tidy-16 -p "$work" -quiet -j "${KM_TIDY_JOBS:-$(nproc)}" \
  -extra-arg=-w "$files_regex" >"$build/clang-tidy.log" 2>&1 || status=$?
# The findings and errors with their lines, without the counts of warnings in system headers.
grep -E '(warning|error): ' -A3 "$build/clang-tidy.log" | grep -v '^--$' || true
if [ "$status" != 0 ]; then
  echo "clang-tidy: findings above (the whole output is in $build/clang-tidy.log)"
  exit 1
fi
echo "clang-tidy: no findings in $(grep -c '^clang-tidy-16 ' "$build/clang-tidy.log" || true) sources"
