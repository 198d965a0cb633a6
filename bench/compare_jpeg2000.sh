#!/usr/bin/env bash
# Times whole-process JPEG 2000 conversions of one 24-megapixel JPEG in one
# run: to JP2 at quality 10 (rate 0.1, compression ratio 10) and the JP2 back
# to PNG, against OpenJPEG's own tools and ImageMagick.
#
#   bench/compare_jpeg2000.sh [photo.jpg]
#
# opj_compress reads no JPEG: it is given the photo as a PPM made once by
# djpeg, so its figure leaves out the JPEG decode that the other two include.
# Every tool runs on one thread (OpenJPEG's default, which OPJ_NUM_THREADS
# would change for all of them alike; ImageMagick is held to one thread).
# Environment: BUILD_DIR (default build-bench), WORK_DIR (default
# /tmp/velmora-bench), RUNS (default 3), VELMORA_CORPUS.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
work=${WORK_DIR:-/tmp/velmora-bench}
runs=${RUNS:-3}
corpus=${VELMORA_CORPUS:-$here/../shared/corpus}
im=/usr/bin/convert-im6.q16
mkdir -p "$work"
export MAGICK_THREAD_LIMIT=1 OPJ_NUM_THREADS=1

need() { command -v "$1" >/dev/null 2>&1 || { echo "missing tool: $1" >&2; exit 1; }; }
need hyperfine; need djpeg; need opj_compress; need opj_decompress; need python3
[ -x "$im" ] || { echo "missing $im" >&2; exit 1; }

if [ -z "${VELMORA:-}" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF >/dev/null
    ninja -C "$build" -j2 velmora_cli >/dev/null
fi
velmora=${VELMORA:-$build/cli/velmora}

photo=${1:-$work/photo-24mp.jpg}
if [ ! -f "$photo" ]; then
    echo "making $photo ..."
    "$im" "$corpus/jpeg/iptc-app13.jpg" -resize '6000x4000!' -attenuate 0.5 +noise Gaussian \
          -sampling-factor 2x2 -quality 92 "$photo"
fi
[ -f "$work/photo.ppm" ] || djpeg -outfile "$work/photo.ppm" "$photo"
echo "photo: $photo ($(du -h "$photo" | cut -f1))"

timing() {  # median wall and mean CPU time of a command, in milliseconds
    hyperfine --runs "$runs" --warmup 1 --export-json "$work/t.json" --style none "$1" >/dev/null 2>&1
    python3 -c "
import json
r = json.load(open('$work/t.json'))['results'][0]
print('%.1f %.1f' % (r['median'] * 1000, (r['user'] + r['system']) * 1000))"
}
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
row() { printf '%-40s %9s ms wall %9s ms cpu\n' "$1" "$2" "$3"; }

compare() {  # title, velmora command, OpenJPEG command, ImageMagick command
    echo
    echo "== $1 =="
    read -r vw vc < <(timing "$2")
    read -r ow oc < <(timing "$3")
    read -r mw mc < <(timing "$4")
    row "velmora convert" "$vw" "$vc"
    row "OpenJPEG tool" "$ow" "$oc"
    row "ImageMagick convert" "$mw" "$mc"
    echo "velmora / OpenJPEG: $(ratio "$vw" "$ow") wall, $(ratio "$vc" "$oc") cpu;" \
         "velmora / ImageMagick: $(ratio "$vw" "$mw") wall, $(ratio "$vc" "$mc") cpu"
}

compare "JPEG -> JP2, quality 10 (ratio 10, one layer, 5/3)" \
    "$velmora convert '$photo' '$work/v.jp2' --quality 10" \
    "opj_compress -i '$work/photo.ppm' -o '$work/o.jp2' -r 10 -threads 1 >/dev/null" \
    "$im '$photo' -define jp2:rate=0.1 '$work/im.jp2'"

ls -l "$work/v.jp2" "$work/o.jp2" "$work/im.jp2" | awk '{ print "  " $5 " bytes  " $NF }'

compare "JP2 -> PNG" \
    "$velmora convert '$work/v.jp2' '$work/v.png'" \
    "opj_decompress -i '$work/v.jp2' -o '$work/o.png' -threads 1 >/dev/null" \
    "$im '$work/v.jp2' '$work/im.png'"
