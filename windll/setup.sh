#!/usr/bin/env bash
# Installs what the Windows DLL build and its wine test need on Debian 12:
# the mingw-w64 i686 cross compiler, nasm (libjpeg-turbo's SIMD), dpkg-dev
# (source packages of the dependencies), 32-bit wine, and qemu-user from
# bookworm-backports with binfmt_misc where the kernel cannot run 32-bit x86
# code itself. Safe to run again: it adds only what is missing.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
as_root() { "${sudo_cmd[@]}" "$@"; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# Sources: the deb-src entry (apt-get source) and the backports suite, on the
# mirror and keyring of the machine's own bookworm entry.
sources=/etc/apt/sources.list.d
mirror=$(awk '/^URIs:/{print $2; exit}' $sources/debian.sources 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
changed=0
if ! grep -rqs '^Types:.*deb-src' $sources/ && ! grep -rqs '^deb-src ' /etc/apt/sources.list $sources/; then
  printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: %s\n' "$mirror" "$keyring" |
    as_root tee $sources/velmora-src.sources >/dev/null
  changed=1
fi
if ! grep -rqs 'bookworm-backports' $sources/ /etc/apt/sources.list; then
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: %s\n' "$mirror" "$keyring" |
    as_root tee $sources/velmora-backports.sources >/dev/null
  changed=1
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
  changed=1
fi

packages=(g++-mingw-w64-i686 mingw-w64-tools binutils-mingw-w64-i686 nasm cmake ninja-build dpkg-dev pkg-config wine wine32:i386 wine64)
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
qemu_ok=0
if installed qemu-user; then
  case $(dpkg-query -W -f='${Version}' qemu-user) in 1:[1-9][0-9]*) qemu_ok=1 ;; esac
fi
if [ ${#missing[@]} -gt 0 ] || [ $qemu_ok = 0 ] || [ $changed = 1 ]; then
  as_root apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ $qemu_ok = 0 ]; then
  # bookworm's own qemu-user (7.2) takes up to a minute to start each wine
  # process; the backported one starts in well under a second.
  echo "installing: qemu-user from bookworm-backports" >&2
  as_root apt-get install -y -qq --no-install-recommends -t bookworm-backports qemu-user >/dev/null
fi

# 32-bit x86 user code: natively when the kernel runs it, else through qemu.
if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  mountpoint -q /proc/sys/fs/binfmt_misc || as_root mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  if [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
    as_root sh -c 'cat /usr/share/qemu/binfmt.d/qemu-i386.conf > /proc/sys/fs/binfmt_misc/register'
  fi
  /usr/lib/wine/wine --version >/dev/null
fi
echo "windll setup: $(i686-w64-mingw32-g++ -dumpversion) / $(/usr/lib/wine/wine --version)" >&2
