#!/usr/bin/env bash
# Times a 24-megapixel JPEG converted to PDF, with and without --quality,
# against ImageMagick and img2pdf in one run, and prints the file sizes.
#
#   bench/compare_pdf.sh [photo.jpg]
#
# Without an argument the 6000 x 4000 test photo of compare_jpeg.sh is made
# once. Environment: BUILD_DIR (default build-bench; an existing build
# directory is used as it is), WORK_DIR (default /tmp/velmora-bench), RUNS
# (default 3), VELMORA_CORPUS.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
work=${WORK_DIR:-/tmp/velmora-bench}
runs=${RUNS:-3}
corpus=${VELMORA_CORPUS:-$here/../shared/corpus}
im=/usr/bin/convert-im6.q16
mkdir -p "$work"

need() { command -v "$1" >/dev/null 2>&1 || { echo "missing tool: $1" >&2; exit 1; }; }
need hyperfine; need img2pdf; need python3; [ -x "$im" ] || { echo "missing $im" >&2; exit 1; }

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j2 velmora_cli >/dev/null
velmora=$build/cli/velmora

photo=${1:-$work/photo-24mp.jpg}
if [ ! -f "$photo" ]; then
    echo "making $photo ..."
    "$im" "$corpus/jpeg/iptc-app13.jpg" -resize '6000x4000!' -attenuate 0.5 +noise Gaussian \
          -sampling-factor 2x2 -quality 92 "$photo"
fi
echo "photo: $photo ($(identify -format '%wx%h' "$photo" 2>/dev/null || echo '?'), $(du -h "$photo" | cut -f1))"

# "wall cpu": median wall time and mean CPU time (user + system) in milliseconds.
timing() {
    hyperfine --runs "$runs" --warmup 1 --export-json "$work/t.json" --style none "$1" >/dev/null 2>&1
    python3 -c "
import json
r = json.load(open('$work/t.json'))['results'][0]
print('%.1f %.1f' % (r['median'] * 1000, (r['user'] + r['system']) * 1000))"
}
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
mb() { python3 -c "import os; print('%.1f' % (os.path.getsize('$1') / 1e6))"; }

declare -a names commands outputs
add() { names+=("$1"); commands+=("$2"); outputs+=("$3"); }
add "velmora (no --quality)" "$velmora convert '$photo' '$work/v.pdf'" "$work/v.pdf"
add "velmora --quality 85" "$velmora convert '$photo' '$work/vq.pdf' --quality 85" "$work/vq.pdf"
# Debian's ImageMagick policy refuses the PDF coder; its PDFA twin writes the
# same document (with PDF/A metadata) and is allowed.
add "ImageMagick -quality 85" "$im '$photo' -compress jpeg -quality 85 'PDFA:$work/im.pdf'" "$work/im.pdf"
add "img2pdf (JPEG copied)" "img2pdf '$photo' -o '$work/img2pdf.pdf'" "$work/img2pdf.pdf"

echo
printf '%-26s %10s %10s %9s\n' "" "wall ms" "cpu ms" "MB"
declare -a walls cpus
for i in "${!names[@]}"; do
    read -r w c < <(timing "${commands[$i]}")
    walls+=("$w"); cpus+=("$c")
    printf '%-26s %10s %10s %9s\n' "${names[$i]}" "$w" "$c" "$(mb "${outputs[$i]}")"
done
echo
echo "velmora --quality 85 / ImageMagick: $(ratio "${walls[1]}" "${walls[2]}") wall, $(ratio "${cpus[1]}" "${cpus[2]}") cpu"
echo "velmora --quality 85 / img2pdf:     $(ratio "${walls[1]}" "${walls[3]}") wall, $(ratio "${cpus[1]}" "${cpus[3]}") cpu"
echo "velmora without / with --quality:   $(ratio "${walls[0]}" "${walls[1]}") wall, size $(ratio "$(mb "$work/v.pdf")" "$(mb "$work/vq.pdf")")x"
