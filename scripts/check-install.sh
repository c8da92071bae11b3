#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and builds the C example against the
# installed copy twice, as users would: through pkg-config and through find_package.
# Each must transcribe the bundled demo recording as the phrase it spells.
# Usage: scripts/check-install.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
expected=$(head -n 1 examples/demo/phrase.txt)
check() {
  local got
  got=$(LD_LIBRARY_PATH="$libdir" "$1")
  if [ "$got" != "$expected" ]; then
    echo "$1 printed '$got', expected '$expected'"
    exit 1
  fi
}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name pkgconfig -type d | head -n 1)/..

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -Wall -Werror examples/example.c $(pkg-config --cflags --libs nq_quintra) -o "$prefix/example-pc"
check "$prefix/example-pc"

cmake -S tests/install -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLE_SOURCE="$PWD/examples/example.c" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
check "$prefix/consumer/example"
echo "installed copy: header, shared library, pkg-config file and CMake package work: the demo transcribes"
