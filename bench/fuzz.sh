#!/bin/sh
# Builds the libFuzzer targets (clang, address and undefined-behaviour sanitizers) and runs each one
# for a longer time than the test command does. FUZZ_SECONDS sets the time per target (default 300).
# Each target's corpus grows in a temporary folder seeded from fuzz/seeds; findings are kept there
# and named on failure.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="${FUZZ_BUILD_DIR:-$here/build-fuzz}"
seconds="${FUZZ_SECONDS:-300}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKM_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
targets=$(cd "$here/fuzz" && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')
ninja -C "$build" -j"${FUZZ_JOBS:-4}" $(for t in $targets; do echo "fuzz_$t"; done)
status=0
for t in $targets; do
  work=$(mktemp -d)
  mkdir -p "$work/corpus"
  [ -d "$here/fuzz/seeds/$t" ] && cp "$here/fuzz/seeds/$t"/* "$work/corpus/" 2>/dev/null || true
  echo "== fuzz_$t (${seconds}s)"
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 \
      -artifact_prefix="$work/" "$work/corpus" 2>"$work/log.txt"; then
    tail -n 1 "$work/log.txt"
    rm -rf "$work"
  else
    status=1
    tail -n 30 "$work/log.txt"
    echo "fuzz_$t failed: findings and log in $work"
  fi
done
exit $status
