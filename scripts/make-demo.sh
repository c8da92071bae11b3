#!/usr/bin/env bash
# Rebuilds the bundled demo model and recording (examples/demo/demo.model and
# demo.wav) from the texts beside them, with the library's own tools.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target nq_make_demo >/dev/null
./build/nq_make_demo examples/demo examples/demo
echo "examples/demo/demo.model and examples/demo/demo.wav rebuilt"
