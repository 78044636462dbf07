#!/bin/sh
# Builds the library and runs the example program on a scratch folder.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vediz_road vediz_probe vediz_stream
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
./build/bin/vediz_road "$scratch"
./build/bin/vediz_probe "$scratch"
./build/bin/vediz_stream "$scratch"
