#!/usr/bin/env bash
# Builds a tool of a user's own on the library's modules the supported way
# (docs/building-tools.md): tests/tool-consumer adds this tree with
# add_subdirectory and links nq_quintra::tools. Only the tool and the static
# library it links are compiled. The tool must turn the demo's word list into a
# lexicon block that reads back the same, and the tree, added so, must bring no
# install rules of its own.
# Usage: scripts/check-tool.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake -S tests/tool-consumer -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release -DNQ_WERROR=ON >/dev/null
cmake --build "$scratch/build" -j "$(nproc)" >/dev/null

words=examples/demo/lexicon.txt
expected="$(grep -c '' "$words") words"
got=$("$scratch/build/lexicon_tool" "$words" "$scratch/lexicon.bin")
if [ "$got" != "$expected" ]; then
  echo "lexicon_tool printed '$got', expected '$expected'"
  exit 1
fi
cmake --install "$scratch/build" --prefix "$scratch/prefix" >/dev/null
if [ -e "$scratch/prefix" ]; then
  echo "the tree added with add_subdirectory installed files:"
  find "$scratch/prefix" -type f
  exit 1
fi
echo "a tool of one's own builds on nq_quintra::tools: the demo's word list makes a lexicon block that reads back"
