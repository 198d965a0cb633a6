#!/usr/bin/env bash
# Fails when a layer includes what it must not know:
#   platform/   nothing of the library (image/, io/, formats/, entry/, cli/);
#   image/      no io/, formats/, entry/ or cli/;
#   io/         no codec folder (formats/params.h, the parameter set, is allowed);
#   cli/        no codec folder: it reaches codecs through the format table.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
check() {  # folder, forbidden include prefixes (extended regex), why, allowed header
  local hits
  hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($2)" "$1" --include='*.h' --include='*.cpp' --include='*.c' |
    grep -vF "\"${4:-/none/}\"" || true)
  if [ -n "$hits" ]; then
    echo "$1 must not include $3:" >&2
    echo "$hits" >&2
    status=1
  fi
}
check platform 'image/|io/|formats/|entry/|cli/' 'the library'
check image 'io/|formats/|entry/|cli/' 'the I/O layer or the codecs'
check io 'formats/|entry/|cli/' 'a codec folder' formats/params.h
check cli 'formats/' 'a codec folder' formats/params.h
exit $status
