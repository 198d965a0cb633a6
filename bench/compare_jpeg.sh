#!/usr/bin/env bash
# Times whole-process conversions of one 24-megapixel JPEG against ImageMagick
# and libvips on this machine, in one run, and the JPEG decode against djpeg.
#
#   bench/compare_jpeg.sh [photo.jpg]
#
# Without an argument a 6000 x 4000 test photo is made once from a corpus
# picture (enlarged, with film-like noise so that it codes like a camera
# file). Environment: BUILD_DIR (default build-bench), WORK_DIR (default
# /tmp/velmora-bench), RUNS (default 5), VELMORA_CORPUS.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
work=${WORK_DIR:-/tmp/velmora-bench}
runs=${RUNS:-5}
corpus=${VELMORA_CORPUS:-$here/../shared/corpus}
im=/usr/bin/convert-im6.q16
mkdir -p "$work"

need() { command -v "$1" >/dev/null 2>&1 || { echo "missing tool: $1" >&2; exit 1; }; }
need hyperfine; need djpeg; need vips; need python3; [ -x "$im" ] || { echo "missing $im" >&2; exit 1; }

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON \
      -DVELMORA_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 velmora_cli velmora_bench >/dev/null
velmora=$build/cli/velmora

photo=${1:-$work/photo-24mp.jpg}
if [ ! -f "$photo" ]; then
    echo "making $photo ..."
    "$im" "$corpus/jpeg/iptc-app13.jpg" -resize '6000x4000!' -attenuate 0.5 +noise Gaussian \
          -sampling-factor 2x2 -quality 92 "$photo"
fi
size=$(identify -format '%wx%h' "$photo" 2>/dev/null || echo '?')
echo "photo: $photo ($size, $(du -h "$photo" | cut -f1))"

# "wall cpu": median wall time and mean CPU time (user + system) of a shell
# command, in milliseconds. On a shared machine the CPU time is the steadier
# of the two.
timing() {
    hyperfine --runs "$runs" --warmup 1 --export-json "$work/t.json" --style none "$1" >/dev/null 2>&1
    python3 -c "
import json
r = json.load(open('$work/t.json'))['results'][0]
print('%.1f %.1f' % (r['median'] * 1000, (r['user'] + r['system']) * 1000))"
}
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
row() { printf '%-36s %9s ms wall %9s ms cpu\n' "$1" "$2" "$3"; }

compare() {  # title, velmora command, ImageMagick command, vips command
    echo
    echo "== $1 =="
    read -r vw vc < <(timing "$2")
    read -r mw mc < <(timing "$3")
    read -r lw lc < <(timing "$4")
    row "velmora convert" "$vw" "$vc"
    row "ImageMagick convert" "$mw" "$mc"
    row "vips thumbnail" "$lw" "$lc"
    echo "velmora / ImageMagick: $(ratio "$vw" "$mw") wall, $(ratio "$vc" "$mc") cpu;" \
         "velmora / vips: $(ratio "$vw" "$lw") wall, $(ratio "$vc" "$lc") cpu"
}

compare "$(basename "$photo") -> JPEG q85, longer side 800" \
    "$velmora convert '$photo' '$work/v.jpg' --width 800 --height 0 --quality 85" \
    "$im '$photo' -resize 800x800 -quality 85 '$work/im.jpg'" \
    "vips thumbnail '$photo' '$work/vips.jpg[Q=85]' 800"

if "$velmora" formats | awk '$1 == 8 && $NF ~ /w/ { found = 1 } END { exit !found }'; then
    compare "$(basename "$photo") -> PNG, longer side 800" \
        "$velmora convert '$photo' '$work/v.png' --width 800 --height 0" \
        "$im '$photo' -resize 800x800 '$work/im.png'" \
        "vips thumbnail '$photo' '$work/vips.png' 800"
else
    echo
    echo "(no PNG writer in this build: PNG conversion not timed)"
fi

echo
echo "== full-size decode =="
read -r dw dc < <(timing "djpeg -outfile /dev/null '$photo'")
row "djpeg -outfile /dev/null (process)" "$dw" "$dc"
VELMORA_BENCH_JPEG=$photo "$build/bench/velmora_bench" --benchmark_filter='BM_DecodeJPEG(Reused)?/1/' \
    --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true --benchmark_format=csv \
    2>/dev/null >"$work/decode.csv"
while IFS=';' read -r name wall cpu; do
    row "$name" "$wall" "$cpu"
    echo "  $name / djpeg: $(ratio "$wall" "$dw") wall, $(ratio "$cpu" "$dc") cpu"
done < <(python3 -c "
import csv
names = {'BM_DecodeJPEG/1': 'DecodeJPEG, new bitmap', 'BM_DecodeJPEGReused/1': 'DecodeJPEG, reused bitmap'}
rows = csv.DictReader(l for l in open('$work/decode.csv') if l.startswith(('name', '\"BM')))
for r in rows:
    base = r['name'].split('/real_time')[0]
    if r['name'].endswith('_median') and base in names:
        print('%s;%.1f;%.1f' % (names[base], float(r['real_time']), float(r['cpu_time'])))")
