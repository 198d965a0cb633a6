#!/usr/bin/env bash
# A batch of 200 corpus-sized files converted to PNG, two at a time, by
# velmora (`convert --to png -j 2`, one process with two threads), by
# ImageMagick (`mogrify -format png`, two processes at a time through xargs,
# one thread each) and by libvips (a `vips copy` per file, two at a time).
# Prints each tool's median wall time and velmora's as a ratio of the others'.
#
#   bench/compare_batch.sh [path/to/velmora]
#
# Build velmora in Release first, e.g.
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF
#   ninja -C build-release velmora_cli
# Environment: RUNS (timed runs per tool, default 3), FILES (default 200),
# JOBS (default 2), WORK (scratch folder, default /tmp/velmora-batch-bench),
# VELMORA_CORPUS (the shared corpus the files are taken from).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
velmora="${1:-$here/build-release/cli/velmora}"
runs="${RUNS:-3}"
files="${FILES:-200}"
jobs="${JOBS:-2}"
work="${WORK:-/tmp/velmora-batch-bench}"
corpus="${VELMORA_CORPUS:-$here/../shared/corpus}"
mogrify="$(command -v mogrify-im6.q16 || command -v mogrify || true)"
vips="$(command -v vips || true)"

die() { echo "compare_batch: $*" >&2; exit 1; }
[ -x "$velmora" ] || die "no velmora program at $velmora (build it, or pass its path)"
[ -n "$mogrify" ] || die "ImageMagick's mogrify is needed"
[ -f "$corpus/MANIFEST.tsv" ] || die "no corpus at $corpus (set VELMORA_CORPUS)"

# The inputs: the sound PNG, JPEG, TIFF, BMP and GIF files of the corpus that
# every tool reads (single images only, so that each tool writes one file per
# input), copied round-robin to $files names with distinct stems.
rm -rf "$work"
mkdir -p "$work/in" "$work/probe"
pool=()
while IFS=$'\t' read -r file format feature _; do
    case "$file" in png/* | jpeg/* | tiff/* | bmp/* | gif/*) ;; *) continue ;; esac
    case "$feature" in corrupt*) continue ;; esac
    path="$corpus/$file"
    [ -f "$path" ] || continue
    "$velmora" info "$path" 2>/dev/null | grep -q '^pages: *1$' || continue
    "$velmora" convert -q "$path" "$work/probe/v.png" 2>/dev/null || continue
    "$mogrify" -path "$work/probe" -format png "$path" 2>/dev/null || continue
    if [ -n "$vips" ]; then "$vips" copy "$path" "$work/probe/x.png" 2>/dev/null || continue; fi
    pool+=("$path")
done < <(tail -n +2 "$corpus/MANIFEST.tsv")
rm -rf "$work/probe"
[ "${#pool[@]}" -gt 0 ] || die "no corpus file is read by every tool"
bytes=0
for ((i = 0; i < files; ++i)); do
    src="${pool[i % ${#pool[@]}]}"
    dst="$work/in/$(printf 'f%03d' "$i").${src##*.}"
    cp "$src" "$dst"
    bytes=$((bytes + $(stat -c %s "$dst")))
done

run_velmora() { "$velmora" convert -q -j "$jobs" --to png -o "$work/out" "$work"/in/*; }
run_mogrify() {
    printf '%s\0' "$work"/in/* |
        MAGICK_THREAD_LIMIT=1 xargs -0 -P "$jobs" -n $(((files + 4 * jobs - 1) / (4 * jobs))) \
            "$mogrify" -path "$work/out" -format png
}
run_vips() {
    printf '%s\0' "$work"/in/* |
        VIPS_CONCURRENCY=1 xargs -0 -P "$jobs" -I{} sh -c \
            'f=$(basename "$1"); exec "$2" copy "$1" "$3/${f%.*}.png"' _ {} "$vips" "$work/out"
}

# median TOOL: median wall time in seconds of run_TOOL over $runs runs, each
# into an empty folder (one warm-up first). The last run's outputs stay.
median() {
    local times=()
    for ((r = -1; r < runs; ++r)); do
        rm -rf "$work/out"
        mkdir -p "$work/out"
        local t0 t1
        t0=$(date +%s.%N)
        "run_$1" > /dev/null 2>&1 || true
        t1=$(date +%s.%N)
        ((r < 0)) || times+=("$(echo "$t1 - $t0" | bc -l)")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

echo "$files files ($((bytes / 1024)) KB, ${#pool[@]} distinct corpus files) to PNG, $jobs at a time, median of $runs runs"
outputs() { find "$work/out" -name '*.png' | wc -l; }
tv=$(median velmora)
ov=$(outputs)
tm=$(median mogrify)
om=$(outputs)
printf '  %-28s %8.3f s  %4d outputs\n' "velmora convert -j $jobs" "$tv" "$ov"
printf '  %-28s %8.3f s  %4d outputs\n' "mogrify -format png" "$tm" "$om"
line="  velmora / mogrify = $(printf '%.2f' "$(echo "$tv / $tm" | bc -l)")"
if [ -n "$vips" ]; then
    tx=$(median vips)
    printf '  %-28s %8.3f s  %4d outputs\n' "vips copy loop" "$tx" "$(outputs)"
    line="$line   velmora / vips = $(printf '%.2f' "$(echo "$tv / $tx" | bc -l)")"
else
    echo "  vips not installed: no vips loop"
fi
echo "$line"
