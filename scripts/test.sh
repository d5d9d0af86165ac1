#!/usr/bin/env bash
# Installs what is missing, builds from scratch and runs every test (C++, page and real-window).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
rm -rf build-test
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKM_FUZZ=ON >/dev/null
ninja -C build-test
cd build-test
ctest --output-on-failure -j"$(nproc)" --timeout 600
