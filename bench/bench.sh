#!/bin/sh
# Builds the benchmarks in Release and measures speed and memory as a player meets them: the first
# operation in a fresh process, set against its yardstick in interleaved pairs (bench/pairs.py says
# how). Benchmarks are measurements, never tests: each prints its inputs, the median of the per-pair
# ratios with their range, its goal and whether it was met, and the load average before and after;
# a missed goal is a figure, not a failure. It fails only when it cannot build or run at all.
#
#   bench/bench.sh [pairs]     (default 7; fewer make a quick smoke run)
#
#   BENCH_BUILD_DIR   the Release build folder (default build-bench in the checkout)
#   BENCH_WORK_DIR    where inputs and installs are written (default bench-work in the build folder;
#                     about 1 GB at the most)
#   BENCH_JOBS        parallel build jobs (default 4)
#   BENCH_ONLY        some of sv,catalog,load_catalog,sha256,install_zip,install_mod,window
#
# A full run with 7 pairs took 8 to 14 minutes on a busy 8-core machine (load average 13 to 50),
# the window pair alone a quarter to a third of that; the first Release build takes a few minutes
# more. The run prints its own duration at the end.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
pairs="${1:-7}"
build="${BENCH_BUILD_DIR:-$here/build-bench}"
work="${BENCH_WORK_DIR:-$build/bench-work}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if ! ninja -C "$build" -j"${BENCH_JOBS:-4}" $(cd "$here/bench" && ls *_bench.cpp | sed 's/\.cpp$//') \
  kelvors-mods bare_webkit_window >"$build/bench-build.log" 2>&1; then
  cat "$build/bench-build.log"
  exit 1
fi
exec python3 "$here/bench/pairs.py" --build "$build" --work "$work" --pairs "$pairs" ${BENCH_ONLY:+--only "$BENCH_ONLY"}
