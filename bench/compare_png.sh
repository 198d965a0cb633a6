#!/usr/bin/env bash
# Whole-process conversion times of velmora against ImageMagick 6 and libvips
# on a 24-megapixel photograph (6000 x 4000): PNG -> PNG, and BMP -> PNG when
# `velmora formats` shows a BMP codec. Each tool starts a process, reads the
# file, writes the PNG and exits; the script prints each tool's median time,
# the size of what it wrote, and velmora's time as a ratio of the others'.
#
#   bench/compare_png.sh [path/to/velmora]
#
# Build velmora in Release first, e.g.
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF
#   ninja -C build-release velmora_cli
# Environment: RUNS (timed runs per command, default 5), WORK (scratch folder,
# default /tmp/velmora-bench; the generated inputs are kept there between
# runs), VELMORA_CORPUS (the shared corpus; the source picture comes from it).
# Uses hyperfine when installed, else a plain timing loop.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
velmora="${1:-$here/build-release/cli/velmora}"
runs="${RUNS:-5}"
work="${WORK:-/tmp/velmora-bench}"
corpus="${VELMORA_CORPUS:-$here/../shared/corpus}"
magick="$(command -v convert-im6.q16 || command -v convert || true)"
vips="$(command -v vips || true)"

die() { echo "compare_png: $*" >&2; exit 1; }
[ -x "$velmora" ] || die "no velmora program at $velmora (build it, or pass its path)"
[ -n "$vips" ] || die "libvips (vips) is needed to make the test picture"
mkdir -p "$work"

# The test picture: a real photograph enlarged to 6000 x 4000 with a little
# Gaussian noise, so that it compresses like a camera image rather than like
# a smooth enlargement.
photo="$work/photo-6000x4000.png"
if [ ! -s "$photo" ]; then
    src="$corpus/png/exif-chunk-and-text.png"
    [ -s "$src" ] || die "source picture $src not found (set VELMORA_CORPUS)"
    echo "making $photo ..."
    "$vips" resize "$src" "$work/up.v" 11.72 --kernel cubic
    "$vips" extract_area "$work/up.v" "$work/crop.v" 0 0 6000 4000
    "$vips" gaussnoise "$work/noise.v" 6000 4000 --sigma 3 --mean 0
    "$vips" add "$work/crop.v" "$work/noise.v" "$work/sum.v"
    "$vips" cast "$work/sum.v" "$work/photo.v" uchar
    "$vips" copy "$work/photo.v" "$photo"
    rm -f "$work"/up.v "$work"/crop.v "$work"/noise.v "$work"/sum.v "$work"/photo.v
fi

have_bmp=0
if "$velmora" formats | awk '$1 == 5 && $NF ~ /r/ { found = 1 } END { exit !found }'; then
    have_bmp=1
    bmp="$work/photo-6000x4000.bmp"
    [ -s "$bmp" ] || "$vips" copy "$photo" "$bmp" 2>/dev/null || "$magick" "$photo" "$bmp"
fi

# median_of CMD...: median wall time in seconds over $runs runs (one warm-up).
median_of() {
    "$@" > /dev/null 2>&1
    local times=()
    for ((i = 0; i < runs; ++i)); do
        local t0 t1
        t0=$(date +%s.%N)
        "$@" > /dev/null 2>&1
        t1=$(date +%s.%N)
        times+=("$(echo "$t1 - $t0" | bc -l)")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# compare NAME INPUT: times the three conversions of INPUT to PNG.
compare() {
    local name="$1" input="$2"
    local out_v="$work/out-velmora.png" out_m="$work/out-magick.png" out_x="$work/out-vips.png"
    local cmd_v="\"$velmora\" convert \"$input\" \"$out_v\""
    local cmd_m="\"$magick\" \"$input\" \"$out_m\""
    local cmd_x="\"$vips\" copy \"$input\" \"$out_x\""
    local tv tm tx
    if command -v hyperfine > /dev/null; then
        local json="$work/hyperfine.json"
        hyperfine --style none --warmup 1 --runs "$runs" --export-json "$json" \
            -n velmora "$cmd_v" -n imagemagick "$cmd_m" -n libvips "$cmd_x" > /dev/null
        read -r tv tm tx < <(python3 -c '
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print(r["velmora"], r["imagemagick"], r["libvips"])' "$json")
    else
        tv=$(median_of sh -c "$cmd_v")
        tm=$(median_of sh -c "$cmd_m")
        tx=$(median_of sh -c "$cmd_x")
    fi
    echo
    echo "$name ($(basename "$input"), $runs runs, median wall time)"
    printf '  %-12s %8.3f s  %12d bytes\n' velmora "$tv" "$(stat -c %s "$out_v")"
    printf '  %-12s %8.3f s  %12d bytes\n' imagemagick "$tm" "$(stat -c %s "$out_m")"
    printf '  %-12s %8.3f s  %12d bytes\n' libvips "$tx" "$(stat -c %s "$out_x")"
    printf '  velmora / imagemagick = %.2f   velmora / libvips = %.2f\n' \
        "$(echo "$tv / $tm" | bc -l)" "$(echo "$tv / $tx" | bc -l)"
}

compare "PNG -> PNG" "$photo"
if [ "$have_bmp" = 1 ]; then
    compare "BMP -> PNG" "$bmp"
else
    echo
    echo "BMP -> PNG skipped: this velmora has no BMP codec"
fi
