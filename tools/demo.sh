#!/usr/bin/env bash
# First set-up command: installs what is missing, builds both builds and runs the demo.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/install-deps.sh"
"$root/tools/build.sh"
exec "$root/build/linux/bin/tembrix_demo"
