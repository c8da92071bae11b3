#!/usr/bin/env bash
# Installs dependencies, builds the library and the example program, and
# transcribes an audio file: by default the bundled demo recording with the
# bundled demo model. Usage: scripts/demo.sh [model file] [audio file]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target nq_example >/dev/null
./build/nq_example "$@"
