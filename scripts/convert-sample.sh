#!/usr/bin/env bash
# Installs what is missing, builds, and converts the sample image the
# repository ships: examples/sample.bmp -> sample.png (or the OUTPUT given).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
BUILD_DIR=build scripts/build.sh -DVELMORA_BUILD_TESTS=OFF
out=${1:-sample.png}
build/cli/velmora convert examples/sample.bmp "$out" --width 200 --height 0
build/cli/velmora info "$out"
