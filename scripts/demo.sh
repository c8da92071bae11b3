#!/usr/bin/env bash
# Installs dependencies, builds the library and the example program, and
# transcribes an audio file: by default the bundled demo recording with the
# bundled demo model. Usage: scripts/demo.sh [model file] [audio file]
# Relative paths are taken from the directory the script is run from.
set -euo pipefail
# The build runs in the repository, so the paths are made absolute before the
# script moves there.
paths=()
for path in "$@"; do
  case $path in
    /*) paths+=("$path") ;;
    *) paths+=("$PWD/$path") ;;
  esac
done
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target nq_example >/dev/null
# Without arguments the example takes the bundled demo itself.
./build/nq_example ${paths[@]+"${paths[@]}"}
