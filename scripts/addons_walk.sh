#!/usr/bin/env bash
# Runs the add-on commands' random walk (tests/addons/random_walk_test.cpp) over any range of seeds,
# for longer than the test command does:
#
#   bash scripts/addons_walk.sh FIRST COUNT [clicks|maker|both]
#
# runs COUNT sequences from seed FIRST in each mix named (default both), split into WALK_JOBS
# processes (default: the number of cores), in a plain build in WALK_BUILD_DIR (default build-walk).
# Each process prints its range and how many of its sequences broke, with the first broken one
# shrunk to its shortest and told as a story; the script fails when any broke.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
first=${1:?usage: addons_walk.sh FIRST COUNT [clicks|maker|both]}
count=${2:?usage: addons_walk.sh FIRST COUNT [clicks|maker|both]}
mix=${3:-both}
jobs=${WALK_JOBS:-$(nproc)}
build=${WALK_BUILD_DIR:-$here/build-walk}
case "$mix" in
  clicks) filters=("RandomWalk.ClicksAndReleases*") ;;
  maker) filters=("RandomWalk.TheMakersChanges*") ;;
  both) filters=("RandomWalk.ClicksAndReleases*" "RandomWalk.TheMakersChanges*") ;;
  *) echo "addons_walk.sh: the mix is clicks, maker or both, not $mix" >&2; exit 2 ;;
esac
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" addons_tests

logs=$(mktemp -d)
pids=()
chunk=$(((count + jobs - 1) / jobs))
for filter in "${filters[@]}"; do
  for ((start = first; start < first + count; start += chunk)); do
    n=$((first + count - start < chunk ? first + count - start : chunk))
    log="$logs/${filter%%\**}-$start.log"
    KM_WALK_FIRST_SEED=$start KM_WALK_SEEDS=$n "$build/tests/addons_tests" --gtest_filter="$filter" >"$log" 2>&1 &
    pids+=($!)
    # No more processes than jobs at once.
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  done
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for log in "$logs"/*.log; do
  grep -h '^\[ WALK' "$log" || { echo "no walk ran in $log:"; tail -n 20 "$log"; }
done
if [ "$status" != 0 ]; then
  for log in "$logs"/*.log; do
    grep -q '^\[  FAILED' "$log" && sed -n '/sequences broke/,/broken:/p' "$log"
  done
  echo "addons_walk.sh: sequences broke; the logs are in $logs"
else
  rm -rf "$logs"
fi
exit "$status"
