#!/usr/bin/env bash
# Times a whole-process camera raw -> JPEG conversion of one 24-megapixel DNG
# against LibRaw's dcraw_emu (same development options) piped into cjpeg, in
# one run.
#
#   bench/compare_raw.sh [file.dng]
#
# Without an argument a 6000 x 4000 DNG is made once from a corpus picture:
# enlarged, taken to linear light, mosaicked to an RGGB Bayer pattern of 16-bit
# photosites, with a ColorMatrix1 that makes the camera space linear sRGB and a
# neutral AsShotNeutral. Environment: BUILD_DIR (default build-bench),
# WORK_DIR (default /tmp/velmora-bench), RUNS (default 3), VELMORA_CORPUS.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
work=${WORK_DIR:-/tmp/velmora-bench}
runs=${RUNS:-3}
corpus=${VELMORA_CORPUS:-$here/../shared/corpus}
im=/usr/bin/convert-im6.q16
mkdir -p "$work"

need() { command -v "$1" >/dev/null 2>&1 || { echo "missing tool: $1" >&2; exit 1; }; }
need hyperfine; need dcraw_emu; need cjpeg; need python3; [ -x "$im" ] || { echo "missing $im" >&2; exit 1; }

if [ -z "${SKIP_BUILD:-}" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF >/dev/null
    ninja -C "$build" -j2 velmora_cli >/dev/null
fi
# SKIP_BUILD=1 BUILD_DIR=build times an existing build instead.
velmora=$build/cli/velmora
[ -x "$velmora" ] || velmora=$build/velmora

dng=${1:-$work/synthetic-24mp.dng}
if [ ! -f "$dng" ]; then
    echo "making $dng ..."
    "$im" "$corpus/jpeg/iptc-app13.jpg" -resize '6000x4000!' -colorspace RGB -depth 16 -endian LSB \
          "rgb:$work/linear.rgb"
    python3 - "$work/linear.rgb" "$dng" <<'EOF'
import array, struct, sys
W, H = 6000, 4000
rgb = array.array('H')
with open(sys.argv[1], 'rb') as f:
    rgb.frombytes(f.read())
if sys.byteorder != 'little':
    rgb.byteswap()
cfa = array.array('H', bytes(2 * W * H))
for y in range(H):
    s, d = 3 * W * y, W * y
    if y % 2 == 0:   # R G R G ...
        cfa[d:d + W:2] = rgb[s:s + 3 * W:6]
        cfa[d + 1:d + W:2] = rgb[s + 4:s + 3 * W:6]
    else:            # G B G B ...
        cfa[d:d + W:2] = rgb[s + 1:s + 3 * W:6]
        cfa[d + 1:d + W:2] = rgb[s + 5:s + 3 * W:6]
data = cfa.tobytes()

def rationals(values, signed=False):
    out = b''
    for v in values:
        out += struct.pack('<iI' if signed else '<II', int(round(v * 1000000)), 1000000)
    return out

model = b'Synthetic RGGB\0'
tags = {  # tag: (type, count, value bytes)
    254: (4, 1, struct.pack('<I', 0)),
    256: (4, 1, struct.pack('<I', W)),
    257: (4, 1, struct.pack('<I', H)),
    258: (3, 1, struct.pack('<H', 16)),
    259: (3, 1, struct.pack('<H', 1)),
    262: (3, 1, struct.pack('<H', 32803)),
    271: (2, 8, b'Velmora\0'),
    272: (2, len(model), model),
    273: (4, 1, struct.pack('<I', 8)),
    274: (3, 1, struct.pack('<H', 1)),
    277: (3, 1, struct.pack('<H', 1)),
    278: (4, 1, struct.pack('<I', H)),
    279: (4, 1, struct.pack('<I', len(data))),
    284: (3, 1, struct.pack('<H', 1)),
    33421: (3, 2, struct.pack('<HH', 2, 2)),
    33422: (1, 4, bytes([0, 1, 1, 2])),
    50706: (1, 4, bytes([1, 4, 0, 0])),
    50707: (1, 4, bytes([1, 1, 0, 0])),
    50708: (2, len(model), model),
    50717: (3, 1, struct.pack('<H', 65535)),
    50721: (10, 9, rationals([3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560,
                              0.0556434, -0.2040259, 1.0572252], True)),
    50728: (5, 3, rationals([1, 1, 1])),
    50778: (3, 1, struct.pack('<H', 21)),
}
ifd_at = 8 + len(data)
extra_at = ifd_at + 2 + 12 * len(tags) + 4
ifd, extra = struct.pack('<H', len(tags)), b''
for tag in sorted(tags):
    kind, count, value = tags[tag]
    if len(value) <= 4:
        ifd += struct.pack('<HHI', tag, kind, count) + value.ljust(4, b'\0')
    else:
        ifd += struct.pack('<HHII', tag, kind, count, extra_at + len(extra))
        extra += value + (b'\0' if len(value) % 2 else b'')
ifd += struct.pack('<I', 0)
with open(sys.argv[2], 'wb') as f:
    f.write(b'II*\0' + struct.pack('<I', ifd_at) + data + ifd + extra)
EOF
    rm -f "$work/linear.rgb"
fi
echo "raw file: $dng ($(du -h "$dng" | cut -f1))"
# The registry knows camera raw files by the extensions of the cameras' own
# formats (CR2, NEF, RAW, ...), not by ".dng": velmora reads a link named .raw.
ln -sf "$(cd "$(dirname "$dng")" && pwd)/$(basename "$dng")" "$work/input.raw"

# "wall cpu": median wall time and mean CPU time (user + system) of a shell
# command, in milliseconds.
timing() {
    hyperfine --runs "$runs" --warmup 1 --export-json "$work/t.json" --style none "$1" >/dev/null 2>&1
    python3 -c "
import json
r = json.load(open('$work/t.json'))['results'][0]
print('%.1f %.1f' % (r['median'] * 1000, (r['user'] + r['system']) * 1000))"
}
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
row() { printf '%-40s %9s ms wall %9s ms cpu\n' "$1" "$2" "$3"; }

echo
echo "== $(basename "$dng") -> JPEG q85 =="
read -r vw vc < <(timing "$velmora convert '$work/input.raw' '$work/v.jpg' --quality 85")
read -r dw dc < <(timing "dcraw_emu -w -o 1 -W -g 2.4 12.92 -Z - '$dng' | cjpeg -quality 85 > '$work/d.jpg'")
row "velmora convert" "$vw" "$vc"
row "dcraw_emu | cjpeg" "$dw" "$dc"
echo "velmora / (dcraw_emu | cjpeg): $(ratio "$vw" "$dw") wall, $(ratio "$vc" "$dc") cpu"
