#!/bin/sh
# Builds everything and runs every test twice: a normal build (after which scratch projects
# are built against an install of it), then one under
# AddressSanitizer + UndefinedBehaviorSanitizer; last, the tests of sessions and of movable memory
# on several threads at once run under ThreadSanitizer.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEDIZ_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
# Projects outside the tree build against an install, with find_package and with pkg-config.
sh scripts/consumers.sh build
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVEDIZ_SANITIZE=ON -DVEDIZ_BENCH=OFF -DVEDIZ_WERROR=ON
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVEDIZ_SANITIZE_THREAD=ON -DVEDIZ_BENCH=OFF -DVEDIZ_WERROR=ON
cmake --build build-tsan -j"$jobs" --target test_session test_winmem
TSAN_OPTIONS=halt_on_error=1 ./build-tsan/bin/test_session --gtest_filter='Threads.*'
TSAN_OPTIONS=halt_on_error=1 ./build-tsan/bin/test_winmem --gtest_filter='GlobalMemoryTest.Threads*'
