#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build-asan/ with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer, including the
# libFuzzer harnesses of fuzz/: everything, or only the targets named.
#
# Usage: scripts/build-asan.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" -DZEVRA_SANITIZE=ON -DZEVRA_FUZZ=ON \
  -DZEVRA_BENCH=OFF >/dev/null
targets=()
for t in "$@"; do
  targets+=(--target "$t")
done
cmake --build build-asan -j"$(nproc)" "${targets[@]}"
