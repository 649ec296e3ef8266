#!/usr/bin/env bash
# Copies the header-only dependencies (RapidJSON, xxHash) into a folder that holds only them, so the
# Windows build never sees the Linux system include folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
dest="$root/third_party/mingw/headers"
mkdir -p "$dest"
if [ ! -d "$dest/rapidjson" ]; then cp -r /usr/include/rapidjson "$dest/"; fi
for h in xxhash.h; do
  if [ ! -f "$dest/$h" ]; then cp "/usr/include/$h" "$dest/"; fi
done
