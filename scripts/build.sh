#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build). Extra arguments go to cmake.
# Quiet when it works; on failure it prints what cmake or the compiler said.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
if ! cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${launcher[@]}" "$@" >"$log" 2>&1 ||
  ! ninja -C "$build_dir" >"$log" 2>&1; then
  grep -E -A12 'error|FAILED|CMake Error' "$log" | head -200 >&2 || cat "$log" >&2
  echo "build failed (the full log was $(wc -l <"$log") lines)" >&2
  exit 1
fi
