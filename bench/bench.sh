#!/bin/sh
# Builds the benchmarks in Release and runs every one of them. Benchmarks are measurements, never
# tests: they print their figures and their goals, and fail only when they cannot run.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="${BENCH_BUILD_DIR:-$here/build-bench}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j"${BENCH_JOBS:-4}" $(cd "$here/bench" && ls *_bench.cpp 2>/dev/null | sed 's/\.cpp$//')
work="${BENCH_WORK_DIR:-$build/bench-work}"
mkdir -p "$work"
for source in "$here"/bench/*_bench.cpp; do
  name=$(basename "$source" .cpp)
  echo "== $name"
  "$build/bench/$name" "$work/$name"
done
