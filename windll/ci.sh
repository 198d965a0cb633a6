#!/usr/bin/env bash
# Builds VelmoraDLL.dll from this tree and tests it under wine.
#
# usage: windll/ci.sh [LINUX_BUILD]      (default: build, the tree's Linux build)
#
# Steps: the cross toolchain, wine and qemu (windll/setup.sh); the static C
# libraries (windll/build-deps.sh), kept in $VELMORA_CACHE/windll, else in
# ../.cache/windll beside the checkout when that folder exists, else in
# build-windll-deps; the DLL and its test program; checks of the PE file (32-bit,
# one undecorated export whose callee pops 32 bytes, only system DLLs
# imported); then windll/wine-test.sh against the Linux build's outputs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
linux_build=$(realpath -m "${1:-build}")
HOST=i686-w64-mingw32
step() { echo "-- windll: $* (+${SECONDS}s)"; }

step "toolchain, wine and qemu"
windll/setup.sh

if [ -n "${VELMORA_CACHE:-}" ]; then
  cache=$VELMORA_CACHE/windll
elif [ -d "$root/../.cache" ]; then
  cache=$(realpath "$root/../.cache")/windll
else
  cache=$root/build-windll-deps
fi
mkdir -p "$cache"

step "static libraries in $cache/deps"
windll/build-deps.sh "$cache/deps"

# A codec folder whose C library is not among the cross-built ones stays out
# of the DLL (its kinds then fail cleanly there) and is named here.
excluded=()
for cm in formats/*/CMakeLists.txt; do
  folder=$(basename "$(dirname "$cm")")
  mods=$(tr '\n' ' ' <"$cm" | grep -oE 'pkg_check_modules *\([^)]*\)' | sed 's/pkg_check_modules *(//; s/)//' |
    awk '{for (i = 2; i <= NF; i++) print $i}' | grep -vxE 'REQUIRED|QUIET|IMPORTED_TARGET|GLOBAL|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH' |
    sed 's/[<>=].*//' || true)
  pkgs=$(tr '\n' ' ' <"$cm" | grep -oE 'find_package *\( *[A-Za-z0-9_]+' | sed 's/find_package *( *//' |
    grep -vxE 'PkgConfig|ZLIB|PNG|JPEG|Threads' || true)
  missing=
  for p in $pkgs; do missing="$missing $p"; done
  for m in $mods; do
    PKG_CONFIG_LIBDIR=$cache/deps/prefix/lib/pkgconfig pkg-config --exists "$m" || missing="$missing $m"
  done
  if [ -n "${missing// /}" ]; then
    excluded+=("$folder")
    echo "left out of the DLL: formats/$folder (needs$missing)"
  fi
done

step "VelmoraDLL.dll"
out=$root/build-windll
mkdir -p "$out"
export CCACHE_DIR=${CCACHE_DIR:-$cache/ccache}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DVELMORA_WINDLL_PREFIX="$cache/deps/prefix" -DVELMORA_EXCLUDED_FORMATS="$(IFS=';'; echo "${excluded[*]}")" \
  "${launcher[@]}" >"$out/windll-build.log" 2>&1 ||
  { tail -n 40 "$out/windll-build.log"; exit 1; }
ninja -C "$out" -j "${WINDLL_JOBS:-2}" VelmoraDLL windll_test >>"$out/windll-build.log" 2>&1 || { tail -n 60 "$out/windll-build.log"; exit 1; }
dll=$out/windll/VelmoraDLL.dll

step "the PE file"
$HOST-objdump -p "$dll" >"$out/pe.txt"
$HOST-objdump -d "$dll" >"$out/disasm.txt"
fail=0
grep -q 'file format pei-i386' "$out/pe.txt" && grep -q 'Magic.*010b' "$out/pe.txt" ||
  { echo "FAIL: not a PE32 (i386) file"; fail=1; }
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' "$out/pe.txt" | grep -E '^\s+\[' | sed 's/.*\] //')
[ "$exports" = ConvertImage ] || { echo "FAIL: exports: $exports"; fail=1; }
imports=$(grep 'DLL Name:' "$out/pe.txt" | awk '{print tolower($3)}' | sort -u)
foreign=$(grep -vxE 'kernel32\.dll|user32\.dll|gdi32\.dll|advapi32\.dll|msvcrt\.dll|shell32\.dll|ole32\.dll|oleaut32\.dll|ws2_32\.dll|api-ms-win-.*\.dll' <<<"$imports" || true)
[ -z "$foreign" ] || { echo "FAIL: imports a DLL that is not the system's: $foreign"; fail=1; }
# The exported function removes its 32 bytes of arguments (ret $0x20).
awk '/<_?ConvertImage@32>:/{f=1} f&&/^$/{exit} f' "$out/disasm.txt" >"$out/convert.txt"
grep -qE 'ret +\$0x20' "$out/convert.txt" || { echo "FAIL: ConvertImage does not return with ret \$0x20"; fail=1; }
echo "exports: $exports"
echo "imports: $(tr '\n' ' ' <<<"$imports")"
echo "size: $(stat -c %s "$dll") bytes"
[ $fail = 0 ] || exit 1

step "the Linux build's reference library"
if [ ! -f "$linux_build/build.ninja" ]; then
  cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$linux_build" -j "${WINDLL_JOBS:-2}" velmora velmora_host >/dev/null

step "wine test"
windll/wine-test.sh "$out" "$linux_build" "$out/wine-test" "$cache/wineprefix"
step "done"
