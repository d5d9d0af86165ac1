#!/usr/bin/env bash
# Fails when a C/C++ file of the work tree differs from what clang-format (Debian's clang-format 14,
# with the tree's .clang-format) makes of it, and names each difference: every tracked file, and every
# new one git does not ignore, so a misformatted file fails before it is added. `clang-format -i FILE`
# mends one.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h' '*.hpp' '*.cc')
if [ ${#files[@]} = 0 ]; then
  echo "format check: no C/C++ files found (is this a git work tree?)"
  exit 1
fi
if clang-format-14 --dry-run --Werror "${files[@]}"; then
  echo "format check: ${#files[@]} files keep the format"
else
  echo "format check: the files above differ from clang-format's layout (clang-format -i FILE mends one)"
  exit 1
fi
