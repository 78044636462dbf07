#!/bin/sh
# Builds the library, the tool and the examples (quietly: the build log is shown only when the build
# fails), then runs each example in a scratch folder, saying what it does.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh
log=$(mktemp)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$log"' EXIT
echo "building the library, the tool and the examples..."
# vediz_installables: everything cmake --install puts in place (libraries, archives, texts, tool).
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build build -j"$(nproc)" --target vediz_installables vediz_road vediz_probe \
         vediz_wrapper vediz_quickstart_c vediz_quickstart_cpp vediz_stream; } >"$log" 2>&1; then
  cat "$log"
  exit 1
fi

echo
echo "== road (C): create a document, make a table of customers, append, commit, append, save,"
echo "   name it with save-as, close, open the named file again and list what it holds"
./build/bin/vediz_road "$scratch"
echo
echo "== probe (C): ask FSFileInfo and FSIsFileWriteable about files written by hand"
./build/bin/vediz_probe "$scratch"
echo
echo "== wrapper (C++): a stock list through vediz32.hpp: typed records, a save, an update walk"
echo "   over the byte spans, a commit"
./build/bin/vediz_wrapper "$scratch"
echo
echo "== quick starts of the README, in C and in C++"
./build/bin/vediz_quickstart_c "$scratch"
./build/bin/vediz_quickstart_cpp "$scratch"
echo
echo "== stream (C): a buffer of 3 MiB kept as a table stream: written, saved, reopened, read back"
./build/bin/vediz_stream "$scratch"
