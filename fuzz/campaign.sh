#!/usr/bin/env bash
# A fuzzing campaign: every target (or those named) for SECONDS each, N at a
# time, each target's corpus kept and grown in OUT/corpus/<target> between
# campaigns, seeded from the shared corpus, then merged and minimised into
# OUT/min/<target>. Faults go to OUT/crashes/; copy each into
# fuzz/regressions/<target>/ once it is mended, where the tests replay it.
#
#   fuzz/campaign.sh [-t SECONDS] [-j N] [-o OUT] [-b BUILD] [TARGET...]
#
# BUILD is a clang build configured with -DVELMORA_FUZZ=ON (default
# build-asan, as CI makes it). Prints, per target, the executions, the
# coverage (edges, features) at the end, the corpus before and after the
# merge, and the faults found.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=600 jobs=$(nproc) out=../fuzz-campaign build=build-asan
while getopts "t:j:o:b:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    o) out=$OPTARG ;;
    b) build=$OPTARG ;;
    *) sed -n '2,14p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
corpus=$(realpath "${VELMORA_CORPUS:-../shared/corpus}")
mkdir -p "$out"/{corpus,min,crashes,logs}
out=$(realpath "$out")

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$build"/fuzz/fuzz_*; do
    [[ -x $t && $t != *_replay ]] && targets+=("$(basename "$t")")
  done
fi

run_one() {
  local name=$1 format=${1#fuzz_}
  local seeds=()
  if [ "$format" = detect ]; then
    for d in "$corpus"/*/; do seeds+=("$d"); done
  elif [ -d "$corpus/$format" ]; then
    seeds+=("$corpus/$format")
  fi
  mkdir -p "$out/corpus/$name"
  "$build/fuzz/$name" "$out/corpus/$name" "${seeds[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crashes/$name-" \
    >"$out/logs/$name.log" 2>&1 || true
  rm -rf "$out/min/$name" && mkdir -p "$out/min/$name"
  "$build/fuzz/$name" -merge=1 "$out/min/$name" "$out/corpus/$name" >"$out/logs/$name.merge.log" 2>&1 || true
}
# Leaks inside fontconfig's process-wide state are not ours (as in CI).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/.ci/lsan.supp}
export -f run_one
export out build corpus seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

printf '%-22s %12s %8s %8s %8s %8s %7s\n' target executions edges features corpus merged faults
for name in "${targets[@]}"; do
  log=$out/logs/$name.log
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{s+=$2} END {print s+0}')
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  edges=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  before=$(find "$out/corpus/$name" -type f | wc -l)
  after=$(find "$out/min/$name" -type f | wc -l)
  faults=$(find "$out/crashes" -name "$name-*" -type f | wc -l)
  printf '%-22s %12s %8s %8s %8s %8s %7s\n' "$name" "$execs" "${edges:-?}" "${features:-?}" "$before" "$after" "$faults"
done
