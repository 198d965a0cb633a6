#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, when missing.
# Safe to run again: it installs only what dpkg does not list.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libpng-dev libjpeg62-turbo-dev liblcms2-dev libopenjp2-7-dev libjxr-dev libraw-dev
  libcairo2-dev fonts-liberation2 libgs-common
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  imagemagick netpbm libtiff-tools libjpeg-turbo-progs pngcheck jpeginfo giflib-tools icoutils
  libimage-exiftool-perl libvips-tools clang libclang-rt-14-dev
  libopenjp2-tools dcmtk libjxr-tools libraw-bin ghostscript qpdf poppler-utils img2pdf
  libwmf-bin librsvg2-bin emf2svg hyperfine
)

want=("${BUILD_PACKAGES[@]}")
if [ "${1:-}" = "--tests" ]; then want+=("${TEST_PACKAGES[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
