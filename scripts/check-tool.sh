#!/usr/bin/env bash
# Builds tools of a user's own on the library's modules the supported way
# (docs/building-tools.md): tests/tool-consumer adds this tree with
# add_subdirectory and links nq_quintra::tools. Only the tools and the static
# library they link are compiled. The C++ tool must turn the demo's word list
# into a lexicon block that reads back the same, the C tool the demo's texts
# into a dictionary block that reads back the same, and the tree, added so,
# must bring no install rules of its own.
# Usage: scripts/check-tool.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake -S tests/tool-consumer -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release -DNQ_WERROR=ON >/dev/null
cmake --build "$scratch/build" -j "$(nproc)" >/dev/null

# Runs a tool and compares what it prints with what it should.
expect() {
  local expected=$1 tool=$2
  shift 2
  local got
  got=$("$scratch/build/$tool" "$@")
  if [ "$got" != "$expected" ]; then
    echo "$tool printed '$got', expected '$expected'"
    exit 1
  fi
}
lines() { grep -c '' "$1"; }
demo=examples/demo
expect "$(lines $demo/lexicon.txt) words" lexicon_tool $demo/lexicon.txt "$scratch/lexicon.bin"
# One pronunciation a line.
expect "$(lines $demo/lexicon.txt) words, $(lines $demo/phonemes.txt) phonemes, $(lines $demo/pronunciations.txt) pronunciations" \
  dict_tool $demo/lexicon.txt $demo/phonemes.txt $demo/pronunciations.txt "$scratch/dict.bin"
cmake --install "$scratch/build" --prefix "$scratch/prefix" >/dev/null
if [ -e "$scratch/prefix" ]; then
  echo "the tree added with add_subdirectory installed files:"
  find "$scratch/prefix" -type f
  exit 1
fi
echo "tools of one's own in C++ and C build on nq_quintra::tools: the demo's texts make a lexicon and a dictionary block that read back"
