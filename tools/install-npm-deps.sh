#!/usr/bin/env bash
# Installs the npm packages that the MusicXML export tests load into the page (not committed):
# the score renderer opensheetmusicdisplay, into third_party/npm/node_modules. Idempotent: does
# nothing when the pinned version is already there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="$root/third_party/npm"
version="1.9.0"
bundle="$dest/node_modules/opensheetmusicdisplay/build/opensheetmusicdisplay.min.js"
if [ -f "$bundle" ] && grep -q "\"version\": \"$version\"" "$dest/node_modules/opensheetmusicdisplay/package.json" 2>/dev/null; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "install-npm-deps: npm is missing (install the Debian package npm)" >&2
  exit 1
fi
mkdir -p "$dest"
[ -f "$dest/package.json" ] || echo '{"name":"tembrix-test-pages","private":true}' >"$dest/package.json"
npm install --prefix "$dest" --no-audit --no-fund --ignore-scripts --omit=dev "opensheetmusicdisplay@$version" >/dev/null
test -f "$bundle"
