#!/bin/sh
# Builds everything and runs every test twice: a normal build (after which scratch projects
# are built against an install of it, shared and static), then one under
# AddressSanitizer + UndefinedBehaviorSanitizer; last, the tests of sessions and of movable memory
# on several threads at once run under ThreadSanitizer. Each stage's output goes to a log that is
# shown when the stage fails; the last line sums up every stage, its test count, and whether it
# passed. Any failure fails the script.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh
jobs=$(nproc)
logs=$(mktemp -d)
summary=""
stage=""
finish() {
  rc=$?
  if [ -n "$stage" ]; then
    summary="$summary${summary:+, }$stage FAILED"
    if [ -f "$logs/stage.log" ]; then
      echo "---- output of the failed stage ($stage), last 200 lines:"
      tail -n 200 "$logs/stage.log"
    fi
  fi
  rm -rf "$logs"
  if [ "$rc" -eq 0 ]; then
    echo "test.sh: passed: $summary"
  else
    echo "test.sh: FAILED: $summary"
  fi
  exit "$rc"
}
trap finish EXIT

# run NAME COMMAND...: runs a stage, its output into the stage log.
run() {
  stage=$1
  shift
  echo "== $stage"
  "$@" >"$logs/stage.log" 2>&1
}
# passed [COUNT]: the stage that ran last passed, with COUNT tests.
passed() {
  summary="$summary${summary:+, }$stage${1:+ ($1 tests)} passed"
  stage=""
}
# The test count of a ctest run, and of gtest runs, from the stage log.
ctest_count() { sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$logs/stage.log" | tail -n 1; }
gtest_count() { sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$logs/stage.log" | tail -n 1; }

run "build" sh -c "cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEDIZ_WERROR=ON &&
  cmake --build build -j$jobs"
passed
run "tests" ctest --test-dir build --output-on-failure -j"$jobs"
passed "$(ctest_count)"
# Projects outside the tree build against an install, with find_package and with pkg-config.
run "consumers" sh scripts/consumers.sh build
passed
# The libraries as static archives only (BUILD_SHARED_LIBS=OFF): they build, install, and serve
# a project and the tool.
run "static build" sh -c "cmake -S . -B build-static -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEDIZ_WERROR=ON -DBUILD_SHARED_LIBS=OFF -DVEDIZ_TESTS=OFF -DVEDIZ_BENCH=OFF &&
  cmake --build build-static -j$jobs && sh scripts/consumers.sh build-static"
passed
run "asan build" sh -c "cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVEDIZ_SANITIZE=ON \
  -DVEDIZ_BENCH=OFF -DVEDIZ_WERROR=ON && cmake --build build-asan -j$jobs"
passed
run "asan tests" env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
passed "$(ctest_count)"
run "tsan build" sh -c "cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug \
  -DVEDIZ_SANITIZE_THREAD=ON -DVEDIZ_BENCH=OFF -DVEDIZ_WERROR=ON &&
  cmake --build build-tsan -j$jobs --target test_session test_winmem"
passed
run "tsan session threads" env TSAN_OPTIONS=halt_on_error=1 \
  ./build-tsan/bin/test_session --gtest_filter='Threads.*'
passed "$(gtest_count)"
run "tsan memory threads" env TSAN_OPTIONS=halt_on_error=1 \
  ./build-tsan/bin/test_winmem --gtest_filter='GlobalMemoryTest.Threads*'
passed "$(gtest_count)"
