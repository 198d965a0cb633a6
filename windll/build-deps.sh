#!/usr/bin/env bash
# Cross-builds the C libraries the DLL links, as static i686 libraries, from
# Debian's own source packages (the versions the Linux build links), into
# PREFIX, and writes the CMake toolchain file PREFIX/../toolchain.cmake.
# usage: build-deps.sh DIR      (DIR/prefix, DIR/toolchain.cmake, DIR/stamp)
# A finished DIR whose stamp matches this script, the source versions and the
# compiler is kept as it is, so CI builds the libraries once per cache.
set -euo pipefail
HOST=i686-w64-mingw32
W=$(realpath -m "${1:?usage: build-deps.sh DIR}")
P=$W/prefix
HERE=$(dirname "$(realpath "$0")")
PACKAGES=(zlib libpng1.6 libjpeg-turbo openjpeg2 lcms2)

versions=$(for p in "${PACKAGES[@]}"; do apt-cache showsrc "$p" 2>/dev/null | awk -v p="$p" '$1=="Version:"{print p, $2; exit}'; done)
stamp=$( { cat "$0"; echo "$versions"; $HOST-gcc -dumpversion; } | sha256sum | cut -c1-16)
if [ -f "$W/stamp" ] && [ "$(cat "$W/stamp")" = "$stamp" ]; then
  echo "windll deps: cached in $W ($stamp)" >&2
  exit 0
fi

rm -rf "$W/prefix" "$W/src" "$W/stamp"
mkdir -p "$P/lib/pkgconfig" "$P/include" "$W/src"
J=$(nproc)
T=(-DCMAKE_TOOLCHAIN_FILE="$HERE/../cmake/mingw-i686.cmake" -DVELMORA_WINDLL_PREFIX="$P"
   -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$P" -G Ninja -Wno-dev)
log=$W/build.log
: > "$log"
run() { "$@" >>"$log" 2>&1 || { echo "windll deps: failed: $*" >&2; tail -n 40 "$log" >&2; exit 1; }; }
timed() { local s=$SECONDS; "$@"; echo "windll deps: $1 built in $((SECONDS - s))s" >&2; }

cd "$W/src"
run apt-get source -qq "${PACKAGES[@]}"

zlib() {
  cd "$W"/src/zlib-*/
  CHOST=$HOST CFLAGS=-O2 run ./configure --static --prefix="$P"
  run make -j"$J" libz.a
  run make install
}
png() {
  cd "$W"/src/libpng1.6-*/
  run cmake -S . -B build-w32 "${T[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
    -DZLIB_LIBRARY="$P/lib/libz.a" -DZLIB_INCLUDE_DIR="$P/include"
  run cmake --build build-w32 -j"$J"
  run cmake --install build-w32
}
jpeg() {
  # The IJG version 62 interface, as Debian's libjpeg62-turbo.
  cd "$W"/src/libjpeg-turbo-*/
  run cmake -S . -B build-w32 "${T[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DWITH_JPEG8=OFF -DWITH_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
  run cmake --build build-w32 -j"$J" --target jpeg-static
  cp build-w32/libjpeg.a "$P/lib/"
  cp build-w32/jconfig.h jerror.h jmorecfg.h jpeglib.h "$P/include/"
}
openjpeg() {
  cd "$W"/src/openjpeg2-*/
  run cmake -S . -B build-w32 "${T[@]}" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_CODEC=OFF \
    -DBUILD_TESTING=OFF -DBUILD_DOC=OFF
  run cmake --build build-w32 -j"$J"
  run cmake --install build-w32
}
lcms2() {
  cd "$W"/src/lcms2-*/
  mkdir -p build-w32 && cd build-w32
  run ../configure -q --host=$HOST --prefix="$P" --enable-static --disable-shared \
    --without-jpeg --without-tiff --without-zlib CFLAGS=-O2
  run make -j"$J" -C src
  run make -C src install
  run make -C include install
}
timed zlib
timed png
timed jpeg
timed openjpeg
timed lcms2

# pkg-config files for every library, static: the private libraries are part
# of the ordinary link line, and a consumer of OpenJPEG's headers must not
# expect its functions in a DLL.
pc() {  # name version cflags libs
  rm -f "$P/lib/pkgconfig/$1.pc"
  printf 'prefix=%s\nincludedir=${prefix}/include\nlibdir=${prefix}/lib\n\nName: %s\nDescription: %s (static, %s)\nVersion: %s\nCflags: -I${includedir}%s\nLibs: -L${libdir} %s\n' \
    "$P" "$1" "$1" "$HOST" "$2" "${3:+ $3}" "$4" >"$P/lib/pkgconfig/$1.pc"
}
ver() { awk -v p="$1" '$1==p{print $2}' <<<"$versions" | sed 's/^[0-9]*://; s/[-+~].*//'; }
opj_inc=$(cd "$P/include" && ls -d openjpeg-* | head -n1)
pc zlib "$(ver zlib)" "" "-lz"
pc libpng16 "$(ver libpng1.6)" "-I\${includedir}/libpng16" "-lpng16 -lz"
rm -f "$P/lib/pkgconfig/libpng.pc"
cp "$P/lib/pkgconfig/libpng16.pc" "$P/lib/pkgconfig/libpng.pc"
pc libjpeg "$(ver libjpeg-turbo)" "" "-ljpeg"
pc libopenjp2 "$(ver openjpeg2)" "-I\${includedir}/$opj_inc -DOPJ_STATIC" "-lopenjp2"
pc lcms2 "$(ver lcms2)" "-DCMS_NO_REGISTER_KEYWORD=1" "-llcms2"

rm -rf "$W/src"
echo "$stamp" >"$W/stamp"
ls -l "$P"/lib/*.a >&2
