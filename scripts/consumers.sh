#!/bin/sh
# Installs the built library into a scratch prefix and builds projects outside the tree against
# it, with find_package(vediz32 CONFIG) and with pkg-config, against the shared libraries and
# against the static archives, then runs them all. Argument: the build folder (default build).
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
# The static archives beside the shared libraries: a program that needs no library at run time.
if [ -x "$scratch/cmake/consumer_static" ]; then
  "$scratch/cmake/consumer_static" "$scratch"
  if readelf -d "$scratch/cmake/consumer_static" | grep -q 'libvediz32\|libzovir32'; then
    echo "consumers: the static program needs a shared library" >&2
    exit 1
  fi
fi

PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name vediz32.pc)")
export PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir vediz32)
cflags="-std=c99 -Wall -Wextra -pedantic -Werror"
if [ -e "$libdir/libvediz32.so" ]; then
  # shellcheck disable=SC2046,SC2086
  cc $cflags -DCONSUMER_KIND='"pkg-config"' tests/consumer/consumer.c -o "$scratch/consumer-pc" \
    $(pkg-config --cflags --libs vediz32) -Wl,-rpath,"$libdir"
  "$scratch/consumer-pc" "$scratch"
fi
# pkg-config --static names what a static link needs besides the archives.
# shellcheck disable=SC2046,SC2086
cc $cflags -DCONSUMER_KIND='"pkg-config, static"' tests/consumer/consumer.c \
  -o "$scratch/consumer-pc-static" $(pkg-config --cflags vediz32) \
  "$libdir/libvediz32.a" "$libdir/libzovir32.a" $(pkg-config --static --libs-only-l vediz32 |
    sed 's/-lvediz32//; s/-lzovir32//')
"$scratch/consumer-pc-static" "$scratch"

# The installed tool finds the installed libraries by itself, and its man page is in place.
"$prefix/bin/vediz" --version >/dev/null
test -f "$prefix/share/man/man1/vediz.1"
