#!/usr/bin/env bash
# Runs one Windows program under Wine with a time limit: CTest's emulator for the Windows build.
# The prefix comes from WINEPREFIX (tools/test-wine.sh makes a temporary one).
set -euo pipefail
# Never the user's own prefix: tools/test-wine.sh makes and removes one for the run.
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run: WINEPREFIX is not set; run the Wine tests through tools/test-wine.sh" >&2
  exit 2
fi
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
export WINEDEBUG="${WINEDEBUG:--all}"
exec timeout -k 5 "${TEMBRIX_WINE_TIMEOUT:-100}" "$wine" "$@"
