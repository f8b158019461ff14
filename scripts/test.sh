#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite; fails when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"
