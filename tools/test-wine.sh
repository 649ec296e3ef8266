#!/usr/bin/env bash
# Runs the Windows build's files as Windows programs under Wine: builds both builds' pieces the
# Wine tests need, makes a Wine prefix in a temporary folder, runs the Windows build's CTest tests
# (Wine is its emulator) and removes the prefix. Without Wine it says so and does nothing, unless
# --require comes first (CI). Other arguments go to ctest (for example -R flarejobs).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
require=0
if [ "${1:-}" = "--require" ]; then require=1; shift; fi
wine="$(command -v wine64 || true)"
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
if [ -z "$wine" ]; then
  echo "test-wine: Wine is not installed (tools/install-deps.sh installs wine64); the Windows files were not run"
  exit "$require"
fi
jobs="$(nproc)"
[ "$jobs" -le 4 ] || jobs=4
start=$(date +%s)

# The Linux build gives the reference results; the Windows build the programs and their tests.
cmake --preset linux >/dev/null
cmake --build build/linux -j "$jobs" --target tembrix_replay media_fixtures
cmake --preset windows >/dev/null
cmake --build build/windows -j "$jobs"

prefix="$(mktemp -d "${TMPDIR:-/tmp}/tembrix-wine.XXXXXX")"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
server="$(dirname "$wine")/wineserver"
[ -x "$server" ] || server="$(command -v wineserver || echo wineserver)"
cleanup() {
  timeout 30 "$server" -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
wine_start=$(date +%s)
echo "test-wine: making the Wine prefix in $prefix"
timeout 180 "$wine" wineboot -i >/dev/null 2>&1
# One server for the whole run, so that each program starts quickly.
timeout 600 "$server" -p >/dev/null 2>&1 &
status=0
ctest --test-dir build/windows --output-on-failure -j "$jobs" --timeout 150 "$@" || status=$?
echo "test-wine: the Wine run took $(( $(date +%s) - wine_start )) s ($(( $(date +%s) - start )) s with the builds)"
exit "$status"
