#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite; then runs it once more built
# with AddressSanitizer and UndefinedBehaviorSanitizer (clang, build-asan/)
# and runs each fuzzing harness for about a minute. Fails when a test fails
# or a harness finds an input that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"

echo "== The test suite with AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build-asan.sh >/dev/null
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

echo "== Fuzzing the readers, about a minute each"
scripts/fuzz.sh 60
