#!/usr/bin/env bash
# Runs VelmoraDLL.dll under wine and compares what it writes with what the
# Linux library writes for the same calls.
#
# usage: wine-test.sh WINDLL_BUILD LINUX_BUILD WORK [WINEPREFIX]
#
# The inputs are made from ImageMagick's built-in 70x46 "rose:" picture (and
# DICOM with dcmtk's img2dcm), one small file per format. Each case is first
# run through the Linux library (examples/host.c); a case the Linux build
# cannot convert (its codec has not landed) is left out. The 32-bit program
# windll_test.exe then makes the same calls through the DLL, with UTF-16 and
# ANSI paths, and runs its own checks (export names, stack balance, the
# missing-file message box, the page-boundary path, damaged inputs). Finally
# every output must match the Linux output pixel for pixel, and the DLL may
# write no file the Linux library did not.
set -euo pipefail
WINBUILD=$(realpath "${1:?usage: wine-test.sh WINDLL_BUILD LINUX_BUILD WORK [WINEPREFIX]}")
LINUX=$(realpath "${2:?}")
WORK=$(realpath -m "${3:?}")
export WINEPREFIX=$(realpath -m "${4:-$WORK/wineprefix}")
HOST_EXE=$LINUX/examples/velmora_host
LIB=$LINUX/entry/libvelmora.so
for f in "$HOST_EXE" "$LIB" "$WINBUILD/windll/VelmoraDLL.dll" "$WINBUILD/windll/windll_test.exe"; do
  [ -e "$f" ] || { echo "wine-test: missing $f" >&2; exit 2; }
done

rm -rf "$WORK/in" "$WORK/linux" "$WORK/dll"
mkdir -p "$WORK/in" "$WORK/linux" "$WORK/dll"
cd "$WORK/in"

# ---- inputs -------------------------------------------------------------------
im() { convert "$@" 2>/dev/null; }
im rose: rose.ppm
im rose: rose.png
im rose: -quality 90 rose.jpg
im rose: BMP3:rose.bmp
im rose: rose.gif
im rose: rose.pcx
im rose: rose.tga
im rose: -resize 32x32! rose.ico
im rose: -colorspace gray -threshold 50% rose.pbm
im rose: -colorspace gray rose.pgm
im rose: rose.psd || true
im rose: rose.jp2 || true
im rose: -compress lzw rose.tif
# Three pages: RGB, grey at half the size, grey of two levels.
im rose: \( rose: -resize 50% -colorspace gray \) \( rose: -colorspace gray -threshold 50% \) \
  -compress lzw pages.tif
command -v img2dcm >/dev/null && img2dcm -q -i BMP rose.bmp rose.dcm 2>/dev/null || true
# A name that is not ASCII and would not survive a code page, for UTF-16.
cp rose.bmp "rosé-日本.bmp"
cp pages.tif "päges-日本.tif"

# Damaged copies: cut in half, and the header overwritten past its signature.
for f in rose.*; do
  ext=${f##*.}
  size=$(stat -c %s "$f")
  head -c $((size / 2)) "$f" >"bad-half.$ext"
  cp "$f" "bad-head.$ext"
  head -c 48 /dev/zero | tr '\0' '\377' | dd of="bad-head.$ext" bs=1 seek=6 conv=notrunc status=none
done

# ---- cases -------------------------------------------------------------------
# encoding input output width height rotation colormode quality page
cases=(
  "W|rosé-日本.bmp|out-bmp-ü.png|0|0|0|0|-1|0"
  "A|rose.bmp|out-bmp-é.jpg|35|0|0|0|85|0"
  "W|rose.png|out-png.bmp|0|0|1|0|-1|0"
  "A|rose.png|out-png-é.tif|0|0|0|3|6|0"
  "W|rose.jpg|out-jpg-ü.png|50|40|0|0|-1|0"
  "W|rose.jpg|out-jpg-cmyk.jpg|0|0|0|4|90|0"
  "W|rose.jpg|out-jpg-cmyk.tif|0|0|0|5|9|0"
  "A|rose.gif|out-gif.png|0|0|3|0|-1|0"
  "W|rose.png|out-png-ü.gif|0|0|0|0|-1|0"
  "W|rose.tif|out-tif.jpg|0|0|0|2|75|0"
  "W|päges-日本.tif|out-päges.png|0|0|0|0|-1|0"
  "A|pages.tif|out-pages-é.bmp|0|0|0|0|-1|2"
  "W|pages.tif|out-pages.tif|0|0|0|0|5|3"
  "W|rose.pcx|out-pcx.tga|0|0|0|0|-1|0"
  "W|rose.tga|out-tga.pcx|0|0|2|0|-1|0"
  "W|rose.ico|out-ico.png|0|0|0|0|-1|0"
  "W|rose.png|out-png.ico|0|0|0|0|-1|0"
  "W|rose.ppm|out-ppm.tga|0|0|0|0|-1|0"
  "W|rose.pbm|out-pbm.tif|0|0|0|0|4|0"
  "W|rose.pgm|out-pgm.wbmp|0|0|0|0|-1|0"
  "W|rose.png|out-png.ppm|20|0|0|0|-1|0"
  "W|rose.psd|out-psd.png|0|0|0|0|-1|0"
  "W|rose.png|out-png.psd|0|0|0|0|-1|0"
  "W|rose.jp2|out-jp2.png|0|0|0|0|-1|0"
  "W|rose.png|out-png.jp2|0|0|0|2|50|0"
  "W|rose.dcm|out-dcm.png|0|0|0|0|-1|0"
)

: >"$WORK/cases.txt"
ran=0 skipped=()
for c in "${cases[@]}"; do
  IFS='|' read -r enc in out w h rot cm q page <<<"$c"
  if [ ! -f "$WORK/in/$in" ]; then skipped+=("$in (no input made)"); continue; fi
  before=$(ls "$WORK/linux" | wc -l)
  (cd "$WORK/linux" && "$HOST_EXE" "$LIB" "../in/$in" "$out" "$w" "$h" "$rot" "$cm" "$q" "$page" 2>/dev/null) || true
  if [ "$(ls "$WORK/linux" | wc -l)" = "$before" ]; then
    skipped+=("$in -> $out (the Linux build writes nothing)")
    continue
  fi
  printf 'convert\t%s\t../in/%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$enc" "$in" "$out" "$w" "$h" "$rot" "$cm" "$q" "$page" \
    >>"$WORK/cases.txt"
  ran=$((ran + 1))
done
for f in "$WORK"/in/bad-*; do
  printf 'corrupt\t../in/%s\tdamaged-%s.png\n' "$(basename "$f")" "$(basename "$f")" >>"$WORK/cases.txt"
done
echo "wine-test: $ran conversions compared; left out: ${#skipped[@]}"
for s in "${skipped[@]}"; do echo "  left out: $s"; done
cp "$WORK/in/rose.png" "$WORK/dll/guard-in.png"

# ---- wine -----------------------------------------------------------------------
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
ulimit -c 0
if [ ! -f "$WINEPREFIX/.velmora-ready" ]; then
  rm -rf "$WINEPREFIX"
  timeout 600 wine wineboot -i >/dev/null 2>&1
  # With the null graphics driver the message box is really created without
  # a display, so the test can read and dismiss it.
  timeout 120 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  timeout 120 wineserver -w
  touch "$WINEPREFIX/.velmora-ready"
fi
cp "$WINBUILD/windll/VelmoraDLL.dll" "$WINBUILD/windll/windll_test.exe" "$WORK/dll/"
cd "$WORK/dll"
set +e
timeout -k 10 1200 wine windll_test.exe VelmoraDLL.dll ../cases.txt 2>/dev/null | tee "$WORK/wine.log"
rc=${PIPESTATUS[0]}
set -e
timeout 60 wineserver -w || wineserver -k || true
failures=0
[ "$rc" = 0 ] || { echo "FAIL: windll_test.exe exit code $rc"; failures=$((failures + 1)); }

# ---- the DLL's outputs against the Linux outputs ---------------------------------
pixels() { convert "$1" -depth 8 rgba:- 2>/dev/null | sha256sum | cut -c1-16; }
shape() { identify -format '%w %h|' "$1" 2>/dev/null; }
same=0
for ref in "$WORK"/linux/*; do
  name=$(basename "$ref")
  got="$WORK/dll/$name"
  if [ ! -f "$got" ]; then
    echo "FAIL: $name: written by the Linux build, not by the DLL"
    failures=$((failures + 1))
  elif cmp -s "$ref" "$got"; then
    same=$((same + 1))
  elif [ "$(shape "$ref")" = "$(shape "$got")" ] && [ "$(pixels "$ref")" = "$(pixels "$got")" ]; then
    echo "ok: $name: the same pixels (the files differ in other bytes)"
    same=$((same + 1))
  else
    echo "FAIL: $name: pixels differ from the Linux build's ($(shape "$ref") vs $(shape "$got"))"
    failures=$((failures + 1))
  fi
done
for got in "$WORK"/dll/*; do
  name=$(basename "$got")
  case $name in VelmoraDLL.dll | windll_test.exe | guard-in.png | guard-out.bmp | damaged-*) continue ;; esac
  if [ ! -e "$WORK/linux/$name" ]; then
    echo "FAIL: $name: written by the DLL only"
    failures=$((failures + 1))
  fi
done
echo "wine-test: $same outputs equal to the Linux build's; $failures failures"
[ "$failures" = 0 ]
