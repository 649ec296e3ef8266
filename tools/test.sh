#!/usr/bin/env bash
# Second set-up command: runs the whole test suite of the Linux build (building it first when
# needed). With --sanitize, runs the platform layer's and the foundation's tests under
# AddressSanitizer and UndefinedBehaviorSanitizer instead.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
if [ "${1:-}" = "--sanitize" ]; then
  cmake --preset sanitize >/dev/null
  cmake --build --preset sanitize -j "$jobs"
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -R '^(wincompat_tests|foundation_tests)\.' \
    --timeout 300 "${@:2}"
  exit 0
fi
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"
ctest --preset linux -j "$jobs" "$@"
# The Windows files as Windows programs, when Wine is installed and no ctest arguments narrow the
# run (CI runs tools/test-wine.sh on its own).
if [ "$#" -eq 0 ] && [ -z "${CI:-}" ] && { command -v wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ]; }; then
  "$root/tools/test-wine.sh"
fi
