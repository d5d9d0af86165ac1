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

# The tree's own checks come first, and take seconds: every C/C++ file as clang-format lays it out
# (scripts/check_format.sh, which reads from git the tracked files and the new ones it does not
# ignore), and ESLint's rules over the page and its tests (npm run lint).
echo "test: the format of the C/C++ files and the page's lint"
bash scripts/check_format.sh
npm run --silent lint

build_and_test() {
  echo "test: building and testing as $(id -un) (uid $(id -u))"
  # Test builds carry line tables only (-g1): the sanitizers' and a debugger's stack traces still
  # name every function and line, at a fraction of full debug information's compile and link time.
  # Every test build fails on a compiler warning, so none creeps in unseen.
  local build_options=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
    -DKM_WARNINGS_AS_ERRORS=ON)
  # Every build compiles each library and test program in a few combined sources (unity builds): the
  # heavy headers' templates are then instantiated once per combined source instead of once per file,
  # in a third of the time. scripts/run.sh, the README's build, compiles every file on its own.
  local unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)
  # The kill runs: the crash and full-disk sweeps and the kills of the recovery tests, which start or
  # fork a process for every kill point. They run in the plain build below. Under the sanitizer
  # runtime the full-disk runs' driver, traced with seccomp filtering and failing writes, ends
  # without its answer, so they would test the tracing of the runtime rather than the mod
  # operations; the kill runs pass there but take the longest of all, and the code they kill is the
  # unit tests' as well.
  local kill_runs='^(Operations/Sweep\.|CrashRecovery(/KillDuringRecovery\.|\.EveryKillPoint))'
  # The add-on commands' random walk runs there too: a sequence takes a third of its sanitizer time
  # in the plain build, so its two minutes hold three times the sequences.
  local plain_runs="$kill_runs|^RandomWalk\\."

  # The C++ unit tests run in a build with the address and undefined-behaviour sanitizers: the
  # "unit" label leaves out the window, road, page, layer and fuzz tests. The whole tree is built
  # there (the benchmarks too), so a target that no test runs still has to compile. It is clang's
  # build, the fuzz build's compiler: with the sanitizers clang compiles this tree in well under
  # half of gcc's time, and the plain build below stays gcc's, the application's own. The fatal
  # signals are left to the crash capture, which the tests check; the leak check knows the state
  # the setup tests keep, as the application does, for the whole process.
  echo "test: the sanitizer build and its unit tests"
  rm -rf build-sanitize build-test build-fuzz-test
  cmake -S . -B build-sanitize "${build_options[@]}" "${unity[@]}" -DKM_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  ninja -C build-sanitize
  # clang-tidy reads the sanitizer build's compile commands, its combined sources through its clang
  # precompiled headers, from now to the end at the lowest priority: it takes the time the tests
  # leave idle. Its verdict is awaited last.
  setsid nice -n 19 bash scripts/check_tidy.sh build-sanitize >build-sanitize/clang-tidy-verdict.txt 2>&1 &
  local tidy=$! tidy_status=0
  trap "kill -- -$tidy 2>/dev/null || true" EXIT
  # clang's runtime names a report's functions through llvm-symbolizer, which it is given by path:
  # the leak suppressions match function names.
  ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)" \
  ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0 \
  LSAN_OPTIONS=suppressions="$(pwd)/tests/lsan-suppressions.txt" UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize -L unit -E "$plain_runs" --no-tests=error --output-on-failure \
      -j"$(nproc)" --timeout 600

  # What cannot run under the sanitizers, in a plain gcc build of just the targets it needs (target
  # plain_tests): the kill runs, and every test outside the "unit" label. The unit test programs
  # that this build leaves out show up as "_NOT_BUILT" entries, which are not tests.
  echo "test: the plain build, the kill runs and the page, window and road tests"
  # gcc makes a precompiled header for each library at about the cost of one of its combined
  # sources, and the library's few combined sources save less than that by reading it: this build
  # makes none, in a tenth less compile time.
  cmake -S . -B build-test "${build_options[@]}" "${unity[@]}" -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
    -DKM_FUZZ_LUASV=ON >/dev/null
  ninja -C build-test plain_tests
  # A kill run waits on strace and on the disk's flushes for about a fifth of its time: half as many
  # again as there are cores keep the cores busy (a tenth quicker on two cores than one per core).
  ctest --test-dir build-test -R "$plain_runs" --no-tests=error --output-on-failure -j"$(($(nproc) * 3 / 2))" \
    --timeout 600
  # The tests labelled "as_root" start the program as root before the player's start: they are left
  # out here, and run as root once the user's run has passed (below).
  ctest --test-dir build-test -LE 'unit|as_root' -E '_NOT_BUILT$' --no-tests=error --output-on-failure -j"$(nproc)" \
    --timeout 600

  # The fuzz targets, each for a few seconds, in their own clang sanitizer build.
  echo "test: the fuzz build and its short runs"
  cmake -S . -B build-fuzz-test "${build_options[@]}" "${unity[@]}" -DKM_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  ninja -C build-fuzz-test $(cd fuzz && ls *_fuzz.cpp | sed 's/^/fuzz_/; s/_fuzz\.cpp$//')
  ctest --test-dir build-fuzz-test -L fuzz --no-tests=error --output-on-failure -j"$(nproc)"

  echo "test: clang-tidy over the sanitizer build's compile commands"
  wait "$tidy" || tidy_status=$?
  trap - EXIT
  cat build-sanitize/clang-tidy-verdict.txt
  return "$tidy_status"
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

# What only root can run, in the plain build the user made: a start as root (as with sudo), then the
# player's start (as an unprivileged uid of its own) in the folders it left behind.
if [ "$status" = 0 ]; then
  echo "test: the tests that start the program as root first, as root"
  ctest --test-dir "$work/build-test" -L as_root --no-tests=error --output-on-failure --timeout 600 || status=$?
fi

if [ -d "$work/test-output" ]; then
  mkdir -p test-output
  cp -r "$work/test-output/." test-output/
fi
exit "$status"
