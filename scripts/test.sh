#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite; fails when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" -LE slow || status=1
# The study tests that start a SLURM cluster and a browser, on their own.
ctest --test-dir build --output-on-failure -L slow || status=1
exit $status
