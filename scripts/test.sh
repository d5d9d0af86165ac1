#!/usr/bin/env bash
# Installs what is missing, builds from scratch and runs every test (C++, page and real-window).
#
# Players are never root, so the tests must not be either: a read-only file or folder only fails
# for a normal user. Started as root (as CI starts it), the script installs the packages as root,
# then builds and runs the tests as the unprivileged user "km-test" in a copy of the tree that user
# owns, and copies the test output (screenshots) back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build_and_test() {
  echo "test: building and testing as $(id -un) (uid $(id -u))"
  rm -rf build-test
  cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKM_FUZZ_LUASV=ON >/dev/null
  ninja -C build-test
  cd build-test
  ctest --output-on-failure -j"$(nproc)" --timeout 600

  # The C++ unit tests once more, built with the address and undefined-behaviour sanitizers: the
  # unit_tests target and the "unit" label leave out the window, road, page and fuzz tests and the
  # benchmarks. The fatal signals are left to the crash capture, which the tests check; the leak
  # check knows the state the setup tests keep, as the application does, for the whole process.
  # The crash and full-disk sweeps are left to the plain build above. Under the sanitizer runtime
  # the full-disk runs' driver, traced with seccomp filtering and failing writes, ends without its
  # answer, so they would test the tracing of the runtime rather than the mod operations; the kill
  # runs pass there but take the longest of all.
  rm -rf ../build-sanitize
  cmake -S .. -B ../build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKM_SANITIZE=ON >/dev/null
  ninja -C ../build-sanitize unit_tests
  ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0 \
  LSAN_OPTIONS=suppressions="$(cd .. && pwd)/tests/lsan-suppressions.txt" UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir ../build-sanitize -L unit -E '^Operations/Sweep\.' --output-on-failure -j"$(nproc)" --timeout 600

  # The fuzz targets, each for a few seconds, in their own sanitizer build.
  cd ..
  rm -rf build-fuzz-test
  cmake -S . -B build-fuzz-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKM_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  ninja -C build-fuzz-test $(cd fuzz && ls *_fuzz.cpp | sed 's/^/fuzz_/; s/_fuzz\.cpp$//')
  ctest --test-dir build-fuzz-test -L fuzz --output-on-failure -j"$(nproc)"
}

if [ "$(id -u)" != 0 ]; then
  build_and_test
  exit 0
fi

TEST_USER=km-test
if ! id -u "$TEST_USER" >/dev/null 2>&1; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$TEST_USER"
fi
test_uid=$(id -u "$TEST_USER")
test_gid=$(id -g "$TEST_USER")

work=$(mktemp -d /tmp/km-test-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The tree as it is (committed or not), with the npm packages, without old build folders.
tar -c --exclude=./.git --exclude='./build*' --exclude=./test-output . | tar -x -C "$work"
mkdir -p "$work/home"
chown -R "$test_uid:$test_gid" "$work"
chmod 0755 "$work"

status=0
setpriv --reuid="$test_uid" --regid="$test_gid" --clear-groups --reset-env \
  env HOME="$work/home" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TMPDIR=/tmp CI="${CI:-}" \
  bash -c "set -euo pipefail; cd '$work' && $(declare -f build_and_test); build_and_test" || status=$?

if [ -d "$work/test-output" ]; then
  mkdir -p test-output
  cp -r "$work/test-output/." test-output/
fi
exit "$status"
