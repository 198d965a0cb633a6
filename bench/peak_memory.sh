#!/usr/bin/env bash
# Peak resident memory of page conversions, and of a large picture read with
# a raised pixel limit:
#   - a 20-page TIFF of 2048 x 2048 RGB pages (12 MB each), converted with
#     --page 3 and with every page (--page 0);
#   - a 27000 x 27000 RGB TIFF (2.04 GB of pixels), converted with
#     --pixel-limit 3G (skipped unless LARGE=1: it needs 6 GB of disk and time).
#
#   bench/peak_memory.sh [VELMORA_BINARY]
# Environment: WORK_DIR (default /tmp/velmora-bench), LARGE.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
velmora=${1:-$here/build/cli/velmora}
work=${WORK_DIR:-/tmp/velmora-bench}
mkdir -p "$work"
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package time)" >&2; exit 1; }

# Uncompressed RGB TIFF pages written directly: no tool's choices involved.
make_tiff() {  # path width height pages
  python3 - "$@" <<'PY'
import struct, sys
path, w, h, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
row = bytes((x * 7 + 13) & 255 for x in range(w * 3))
with open(path, "wb") as f:
    f.write(b"II*\0" + struct.pack("<I", 0))
    prev_link = 4
    for page in range(n):
        data_at = f.tell()
        for y in range(h):
            f.write(row)
        bps_at = f.tell()
        f.write(struct.pack("<HHH", 8, 8, 8))
        ifd_at = f.tell()
        if ifd_at % 2:
            f.write(b"\0"); ifd_at += 1
        tags = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 3, bps_at), (259, 3, 1, 1), (262, 3, 1, 2),
                (273, 4, 1, data_at), (277, 3, 1, 3), (278, 4, 1, h), (279, 4, 1, w * h * 3)]
        f.write(struct.pack("<H", len(tags)))
        for t, ty, c, v in tags:
            f.write(struct.pack("<HHII", t, ty, c, v) if ty == 4 or c > 1 else struct.pack("<HHIHH", t, ty, c, v, 0))
        end = f.tell()
        f.write(struct.pack("<I", 0))
        f.seek(prev_link); f.write(struct.pack("<I", ifd_at)); f.seek(0, 2)
        prev_link = end
PY
}

peak() {  # label, command...
  local label=$1; shift
  /usr/bin/time -f "%M %e" -o "$work/time.txt" "$@" >/dev/null 2>&1 || { echo "$label: failed" >&2; return 1; }
  read -r kib secs <"$work/time.txt"
  printf '%-34s %8.1f MB peak  %6.2f s\n' "$label" "$(echo "$kib / 1024" | bc -l)" "$secs"
}

pages=$work/pages-20.tif
[ -f "$pages" ] || make_tiff "$pages" 2048 2048 20
echo "one page's bitmap: 12.0 MB; file: $(( $(stat -c %s "$pages") / 1048576 )) MB"
rm -f "$work"/out*.bmp
peak "20-page TIFF, --page 3" "$velmora" convert "$pages" "$work/out.bmp" --page 3
rm -f "$work"/out*.bmp
peak "20-page TIFF, every page" "$velmora" convert "$pages" "$work/out.bmp" --page 0
rm -f "$work"/out*.bmp

if [ "${LARGE:-0}" = 1 ]; then
  big=$work/rgb-27000.tif
  [ -f "$big" ] || make_tiff "$big" 27000 27000 1
  peak "27000 x 27000 RGB, raised limit" "$velmora" convert "$big" "$work/big.tif" --pixel-limit 3G
  rm -f "$work/big.tif"
fi
