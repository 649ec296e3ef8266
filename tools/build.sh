#!/usr/bin/env bash
# Configures and builds both builds (Linux against wincompat, Windows with mingw-w64), then checks
# the deliverables. Pass a preset name to build only that one; TEMBRIX_JOBS sets the parallelism.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(linux windows)
jobs="${TEMBRIX_JOBS:-$(nproc)}"
for p in "${presets[@]}"; do
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
done
if [[ " ${presets[*]} " == *" linux "* && " ${presets[*]} " == *" windows "* ]]; then
  "$root/tools/check-deliverables.sh"
fi
