#!/bin/sh
# Runs one fuzz target briefly as a test: run_fuzz_test.sh TARGET SECONDS SEEDS_DIR [DICTIONARY].
# The seeds are read, never written; a crash artifact goes to a temporary folder that is named
# when the run fails.
target=$1
seconds=$2
seeds=$3
dictionary=${4:-}
work=$(mktemp -d)
mkdir -p "$work/corpus"
[ -d "$seeds" ] && cp "$seeds"/* "$work/corpus/" 2>/dev/null
set -- -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -artifact_prefix="$work/"
[ -n "$dictionary" ] && set -- "$@" -dict="$dictionary"
"$target" "$@" "$work/corpus"
status=$?
if [ "$status" -ne 0 ]; then
  echo "findings in $work"
else
  rm -rf "$work"
fi
exit "$status"
