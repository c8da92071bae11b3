#!/usr/bin/env bash
# Installs dependencies, then builds and runs the whole test suite twice:
# an optimised build, and one with AddressSanitizer and UndefinedBehaviorSanitizer
# that stops at the first report; then runs every fuzz target over its
# committed corpus and for 30 seconds (clang-14 and libFuzzer). After the
# optimised build it also checks an installed copy (check-install.sh) and a
# tool of one's own built on the library's modules (check-tool.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DNQ_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
bash scripts/check-install.sh build
bash scripts/check-tool.sh

export ASAN_OPTIONS=abort_on_error=1:halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNQ_SANITIZE=ON -DNQ_BUILD_BENCH=OFF -DNQ_WERROR=ON
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

bash scripts/fuzz.sh -t 30
