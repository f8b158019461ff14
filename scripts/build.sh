#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (programs
# in build/bin/): everything, or only the targets named as arguments.
#
# ZEVRA_WERROR=ON in the environment makes compiler warnings errors (the test
# script sets it); the choice is kept by the build tree until changed.
#
# Usage: scripts/build.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release ${ZEVRA_WERROR:+-DZEVRA_WERROR=$ZEVRA_WERROR} \
  >/dev/null
targets=()
for t in "$@"; do
  targets+=(--target "$t")
done
cmake --build build -j"$(nproc)" "${targets[@]}"
