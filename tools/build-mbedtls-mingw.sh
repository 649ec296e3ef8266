#!/usr/bin/env bash
# Builds Mbed TLS for the Windows build from Debian's source package into third_party/mingw/mbedtls.
# Idempotent: does nothing when the library is already there.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
dest="$root/third_party/mingw/mbedtls"
if [ -f "$dest/lib/libmbedcrypto.a" ]; then exit 0; fi
work="$root/third_party/mingw/src"
mkdir -p "$work"
cd "$work"
if ! ls -d mbedtls-*/ >/dev/null 2>&1; then
  apt-get source -qq --download-only mbedtls >/dev/null
  dpkg-source -x --no-check mbedtls_*.dsc >/dev/null
fi
srcdir="$(ls -d "$work"/mbedtls-*/ | head -n 1)"
cmake -S "$srcdir" -B "$work/build" -G Ninja \
  -DCMAKE_SYSTEM_NAME=Windows \
  -DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc-posix \
  -DCMAKE_RC_COMPILER=x86_64-w64-mingw32-windres \
  -DCMAKE_BUILD_TYPE=Release \
  -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
  -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON \
  -DMBEDTLS_FATAL_WARNINGS=OFF \
  -DCMAKE_INSTALL_PREFIX="$dest" >/dev/null
cmake --build "$work/build" --target install >/dev/null
