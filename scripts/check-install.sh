#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and builds the C example against the
# installed copy twice, as users would: through pkg-config and through find_package.
# Usage: scripts/check-install.sh <build dir> [example arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
shift
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name pkgconfig -type d | head -n 1)/..

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -Wall -Werror examples/example.c $(pkg-config --cflags --libs nq_quintra) -lm -o "$prefix/example-pc"
LD_LIBRARY_PATH="$libdir" "$prefix/example-pc" "$@" >/dev/null

cmake -S tests/install -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLE_SOURCE="$PWD/examples/example.c" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
LD_LIBRARY_PATH="$libdir" "$prefix/consumer/example" "$@" >/dev/null
echo "installed copy: header, shared library, pkg-config file and CMake package work"
