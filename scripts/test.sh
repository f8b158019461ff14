#!/usr/bin/env bash
# Sets up, checks the formatting of changed lines, builds with warnings as
# errors and runs the whole test suite (C++ tests, the installed-package test
# and the Python module's pytest tests); then runs the C++ tests once more
# built with AddressSanitizer and UndefinedBehaviorSanitizer (clang,
# build-asan/) and runs each fuzzing harness for about a minute. Fails when
# anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
ZEVRA_WERROR=ON scripts/build.sh
status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" -LE slow || status=1
# The study tests that start a SLURM cluster and a browser, on their own.
ctest --test-dir build --output-on-failure -L slow || status=1

echo "== The C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build-asan.sh >/dev/null
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -R '^zevra_tests_' || status=1

echo "== Fuzzing the readers, about a minute each"
scripts/fuzz.sh 60 || status=1
exit $status
