#!/usr/bin/env bash
# Installs, idempotently, every Debian package both builds and the tests need, and prepares the
# Mbed TLS sources for the Windows build. Safe to run again: it only installs what is missing.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Package lists live one file per area so that each area names what it needs.
mapfile -t pkgs < <(cat "$here"/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)

# A deb-src entry for the archive that is already configured, for `apt-get source mbedtls`.
src_list=/etc/apt/sources.list.d/tembrix-deb-src.sources
if [ ! -f "$src_list" ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
  else
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee "$src_list" >/dev/null
  fi
  need_update=1
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ] || [ -n "${need_update:-}" ]; then
  $SUDO apt-get update -qq
fi
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Mbed TLS for mingw is built from Debian's own source package.
"$here/build-mbedtls-mingw.sh"
# RapidJSON and xxHash header-only, in a folder that holds only them, for the Windows build.
"$here/stage-header-deps.sh"
# Page renderer for the MusicXML export tests (not committed).
if [ -x "$here/install-npm-deps.sh" ]; then "$here/install-npm-deps.sh"; fi
