#!/usr/bin/env bash
# Installs what is missing, builds everything with the tests, and runs the
# whole test suite. BUILD_DIR and extra cmake arguments may be given, e.g.
#   BUILD_DIR=build-asan scripts/run-tests.sh -DVELMORA_SANITIZE=ON
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --tests
build_dir=${BUILD_DIR:-build}
BUILD_DIR=$build_dir scripts/build.sh -DVELMORA_BUILD_TESTS=ON "$@"
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600
