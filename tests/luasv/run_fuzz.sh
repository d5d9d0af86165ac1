#!/bin/sh
# A short fuzz run of the SavedVariables reader, from a fresh seed corpus in a temporary folder.
#   run_fuzz.sh <seed corpus writer> <fuzz target> <seconds>
set -eu
writer=$1
target=$2
seconds=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/km-luasv-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/artifacts"
"$writer" "$work/corpus"
status=0
"$target" "$work/corpus" -seed=1 -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" || status=$?
if [ "$status" -ne 0 ]; then
  for input in "$work"/artifacts/*; do
    [ -f "$input" ] || continue
    echo "failing input $(basename "$input"):"
    od -c "$input" | head -40
  done
fi
exit "$status"
