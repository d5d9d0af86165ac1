#!/usr/bin/env bash
# Installs what is missing, builds from scratch and runs every test (C++, page and real-window).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
rm -rf build-test
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build-test
cd build-test
ctest --output-on-failure -j"$(nproc)" --timeout 600

# The fuzz targets, each for a few seconds, in their own sanitizer build.
cd ..
rm -rf build-fuzz-test
cmake -S . -B build-fuzz-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKM_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
ninja -C build-fuzz-test $(cd fuzz && ls *_fuzz.cpp | sed 's/^/fuzz_/; s/_fuzz\.cpp$//')
ctest --test-dir build-fuzz-test -L fuzz --output-on-failure -j"$(nproc)"
