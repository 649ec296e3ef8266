#!/usr/bin/env bash
# Checks the built deliverables of both builds: PE32+ files that import system DLLs only, and a
# FlareJobs library that imports nothing and runs nothing at load time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
win="$root/build/windows/bin"
lin="$root/build/linux/bin"
system_dlls='^(KERNEL32|USER32|GDI32|ADVAPI32|SHELL32|OLE32|OLEAUT32|SHLWAPI|COMCTL32|DBGHELP|PSAPI|VERSION|WININET|BCRYPT|MFPLAT|MFREADWRITE|MF|D3D11|DXGI|D3DCOMPILER_47|D3DCOMPILER_43|AVRT|MMDEVAPI|UXTHEME|WS2_32|CRYPT32|NTDLL|msvcrt|api-ms-win-[a-z0-9-]+)\.dll$'
fail=0
for f in TembrixD3D11PlaybackV2.dll TembrixD3D11Playback.dll TembrixMediaAudio.dll \
         TembrixMusicXmlWebView2Exporter.dll OvrixCrashHandler64.exe FlareJobs.dll; do
  p="$win/$f"
  if [ ! -f "$p" ]; then echo "missing: $p"; fail=1; continue; fi
  info="$(x86_64-w64-mingw32-objdump -p "$p")"
  if ! grep -q $'^Magic\t\t\t020b' <<<"$info"; then echo "$f: not PE32+"; fail=1; fi
  while read -r dll; do
    [ -z "$dll" ] && continue
    if ! grep -qiE "$system_dlls" <<<"$dll"; then echo "$f: imports non-system $dll"; fail=1; fi
  done < <(sed -n 's/^\tDLL Name: //p' <<<"$info")
  if [ "$f" = FlareJobs.dll ]; then
    if grep -q 'DLL Name' <<<"$info"; then echo "$f: has imports"; fail=1; fi
    if ! grep -qE $'^Entry 1 0+ 0+ ' <<<"$info"; then echo "$f: has an import directory"; fail=1; fi
    if ! grep -qE $'^AddressOfEntryPoint\t0+$' <<<"$info"; then echo "$f: has an entry routine"; fail=1; fi
  fi
done
so="$lin/FlareJobs.so"
if [ -f "$so" ]; then
  if readelf -d "$so" | grep -q NEEDED; then echo "FlareJobs.so: has DT_NEEDED entries"; fail=1; fi
  if readelf -d "$so" | grep -qE 'INIT|FINI'; then echo "FlareJobs.so: has load-time code"; fail=1; fi
  if [ -x "$root/tools/check-flarejobs-exports.sh" ]; then "$root/tools/check-flarejobs-exports.sh" || fail=1; fi
else
  echo "missing: $so"; fail=1
fi
if [ "$fail" -ne 0 ]; then echo "deliverable check failed"; exit 1; fi
echo "deliverable check passed"
