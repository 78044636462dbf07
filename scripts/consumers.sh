#!/bin/sh
# Installs the built library into a scratch prefix and builds two projects outside the tree
# against it, one with find_package(vediz32 CONFIG) and one with pkg-config, then runs both.
# Argument: the build folder (default build).
set -e
cd "$(dirname "$0")/.."
build=${1:-build}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S tests/consumer -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
"$scratch/cmake/consumer" "$scratch"
"$scratch/cmake/consumer_cxx" "$scratch"

PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name vediz32.pc)")
export PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir vediz32)
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror -DCONSUMER_KIND='"pkg-config"' \
  tests/consumer/consumer.c -o "$scratch/consumer-pc" \
  $(pkg-config --cflags --libs vediz32) -Wl,-rpath,"$libdir"
"$scratch/consumer-pc" "$scratch"

# The installed tool finds the installed libraries by itself, and its man page is in place.
"$prefix/bin/vediz" --help >/dev/null
test -f "$prefix/share/man/man1/vediz.1"
