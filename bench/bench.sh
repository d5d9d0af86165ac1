#!/bin/sh
# Builds the benchmarks in Release and runs every one of them with the arguments it reads.
# Benchmarks are measurements, never tests: each prints what it compares, the median of its runs
# with their minimum and maximum, and its ratios against their goals; it fails only when it cannot
# run.
#
#   bench/bench.sh [runs]      (default 5; BENCH_BUILD_DIR, BENCH_WORK_DIR and BENCH_JOBS as below)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
runs="${1:-5}"
build="${BENCH_BUILD_DIR:-$here/build-bench}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j"${BENCH_JOBS:-4}" $(cd "$here/bench" && ls *_bench.cpp 2>/dev/null | sed 's/\.cpp$//') \
  kelvors-mods bare_webkit_window
work="${BENCH_WORK_DIR:-$build/bench-work}"
mkdir -p "$work"
for source in "$here"/bench/*_bench.cpp; do
  name=$(basename "$source" .cpp)
  echo "== $name"
  case "$name" in
    catalog_bench) "$build/bench/$name" 5000 "$runs" ;;          # mods, runs
    install_bench) "$build/bench/$name" "$work/$name" "$runs" ;;  # work folder, runs
    luasv_bench) "$build/bench/$name" "$work/$name" "$runs" ;;    # work folder, runs
    load_catalog_bench) "$build/bench/$name" "$work/$name" "$runs" ;;  # work folder, runs
    *) "$build/bench/$name" "$work/$name" ;;                     # work folder
  esac
done
echo "== window_bench"
python3 "$here/bench/window_bench.py" --exe "$build/src/kelvors-mods" --bare "$build/bench/bare_webkit_window" \
  --runs "$runs"
