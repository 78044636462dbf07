#!/bin/sh
# Installs the Debian packages the build needs when they are missing (only when run as root;
# otherwise it names what is missing and goes on).
set -e
need=""
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for pkg in g++ clang cmake make libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev binutils pkgconf; do
  have "$pkg" || need="$need $pkg"
done
# The peers of the editing benchmark (bench/editing_bench.cpp); it skips their rows without them.
for pkg in liblmdb-dev libsqlite3-dev libdb5.3-dev; do
  have "$pkg" || need="$need $pkg"
done
if [ -n "$need" ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "installing:$need"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need
  else
    echo "missing packages (run as root to install):$need" >&2
  fi
fi
