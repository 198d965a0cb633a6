#!/usr/bin/env bash
# Converts every corpus file to PNG, TIFF, JPEG and BMP with one velmora
# binary, into OUT_DIR, and records each conversion's exit code. Running it
# with two trees and comparing the folders (diff -r) shows every output
# whose bytes changed.
#   tests/convert-corpus.sh VELMORA_BINARY OUT_DIR [CORPUS_DIR]
set -euo pipefail
velmora=$(realpath "$1")
out=$2
corpus=${3:-${VELMORA_CORPUS:-$(dirname "$0")/../../shared/corpus}}
mkdir -p "$out"
: >"$out/exit-codes.tsv"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1700000000}
while IFS=$'\t' read -r file _; do
  [ "$file" = file ] && continue
  [ -f "$corpus/$file" ] || continue
  base=${file//\//__}
  for ext in png tif jpg bmp; do
    code=0
    timeout 60 "$velmora" convert "$corpus/$file" "$out/$base.$ext" >/dev/null 2>&1 || code=$?
    printf '%s\t%s\t%s\n' "$file" "$ext" "$code" >>"$out/exit-codes.tsv"
  done
done <"$corpus/MANIFEST.tsv"
