#!/usr/bin/env bash
# Rewrites the fuzz seeds that come from the library's own writers and from the
# audio fixtures (tests/fuzz/corpus/<target>/). Inputs kept from campaigns and
# findings stay. Usage: scripts/fuzz-seeds.sh [build dir, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j 4 --target fuzz_make_seeds >/dev/null
corpus=tests/fuzz/corpus
"$build/tests/fuzz/fuzz_make_seeds" "$corpus" tests/io/data

# The audio fixtures, each in the corpus of its format's target.
declare -A target_of=([wav]=audio_wav [flac]=audio_flac [mp3]=audio_mp3 [opus]=audio_ogg_opus
                      [ogg]=audio_ogg_vorbis [webm]=audio_webm)
for file in tests/io/data/*.*; do
  target=${target_of[${file##*.}]:-}
  [ -n "$target" ] || continue
  mkdir -p "$corpus/$target"
  cp "$file" "$corpus/$target/"
done
du -sh "$corpus"
