#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and builds the C example against the
# installed copy twice, as users would: through pkg-config and through find_package.
# Each must transcribe the bundled demo recording as the phrase it spells, and so
# must the demo script run from another directory on paths relative to it.
# Usage: scripts/check-install.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
expected=$(head -n 1 examples/demo/phrase.txt)
# what printed, what it printed
same() {
  if [ "$2" != "$expected" ]; then
    echo "$1 printed '$2', expected '$expected'"
    exit 1
  fi
}
check() {
  same "$1" "$(LD_LIBRARY_PATH="$libdir" "$1")"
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

# The demo script builds into ./build; when that is the tree checked here (as
# in CI) it finds everything built and only runs the example, while for any
# other tree it would make a second whole build, so it is left out then.
if [ "$build" -ef build ]; then
  elsewhere="$prefix/elsewhere"
  mkdir -p "$elsewhere/audio"
  cp examples/demo/demo.model "$elsewhere/"
  cp examples/demo/demo.wav "$elsewhere/audio/"
  repo=$PWD
  same "scripts/demo.sh" "$(cd "$elsewhere" && bash "$repo/scripts/demo.sh" demo.model audio/demo.wav | tail -n 1)"
  echo "demo script: transcribes files given by paths relative to the directory it is run from"
else
  echo "demo script not run: it builds into ./build, and $build is another tree"
fi
