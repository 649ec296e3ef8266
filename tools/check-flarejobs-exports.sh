#!/usr/bin/env bash
# Checks both builds of FlareJobs against the job table: exactly the table's export names (one
# initialiser, a dispatcher per job hash, per job and variant a binder and a statics initialiser),
# no imports of any kind and no code that runs at load time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
table="$root/job_kernels/frame/JobTable.inc"
so="$root/build/linux/bin/FlareJobs.so"
dll="$root/build/windows/bin/FlareJobs.dll"
fail=0
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# The names the table asks for, sorted as the export table is.
hashes="$(sed -n 's/^FLARE_JOB("\([0-9a-f]\{32\}\)".*/\1/p' "$table")"
{
  echo "flare.initialize"
  for h in $hashes; do
    echo "$h"
    for v in x64_sse2 avx2; do
      echo "flare.initialize.externals.${h}_$v"
      echo "flare.initialize.statics.${h}_$v"
    done
  done
} | LC_ALL=C sort > "$tmp/expected"
jobs="$(wc -l <<<"$hashes")"
if [ "$jobs" -ne 310 ]; then echo "job table: $jobs jobs, expected 310"; fail=1; fi
if [ "$(LC_ALL=C sort -c <<<"$hashes" 2>&1)" != "" ]; then echo "job table: hashes not in ascending order"; fail=1; fi

compare() {  # label, file of actual names
  if ! diff -q "$tmp/expected" "$2" >/dev/null; then
    echo "$1: export names differ from the job table:"
    diff "$tmp/expected" "$2" | head -20
    fail=1
  fi
}

if [ -f "$so" ]; then
  nm -D --defined-only "$so" | awk '{print $3}' | LC_ALL=C sort > "$tmp/linux"
  compare "FlareJobs.so" "$tmp/linux"
  if [ -n "$(nm -D --undefined-only "$so")" ]; then echo "FlareJobs.so: undefined dynamic symbols"; nm -D --undefined-only "$so"; fail=1; fi
  dyn="$(readelf -d "$so")"
  if grep -qE '\((NEEDED|INIT|FINI|INIT_ARRAY|FINI_ARRAY|PREINIT_ARRAY|TEXTREL)\)' <<<"$dyn"; then
    echo "FlareJobs.so: imports or load-time code:"; grep -E 'NEEDED|INIT|FINI|TEXTREL' <<<"$dyn"; fail=1
  fi
  if readelf -lW "$so" | grep -q ' TLS '; then echo "FlareJobs.so: thread-local storage"; fail=1; fi
  # Instruction sets: the frame and the x64_sse2 variant use SSE2 at most; the avx2 variant uses no
  # BMI1/BMI2 (the level test that selects it does not check them). Functions are told apart by
  # the variant's namespace or export suffix.
  objdump -d -C --no-show-raw-insn "$so" | awk '
    /^[0-9a-f]+ </ { fn = $0; avx2 = (fn ~ /flare::avx2::|_avx2>/); next }
    /^ +[0-9a-f]+:\t/ {
      split($0, parts, "\t"); split(parts[2], words, " "); m = words[1]
      if (!avx2 && (m ~ /^v/ || parts[2] ~ /%[yz]mm/ ||
          m ~ /^(addsubp[sd]|hadd|hsub|lddqu|movddup|movshdup|movsldup|pabs|palignr|phadd|phsub|pmaddubsw|pmulhrsw|pshufb|psign|blendv?p|dpp|extractps|insertps|movntdqa|mpsadbw|packusdw|pblend|pcmpeqq|pextr[bdq]|phminposuw|pinsr[bdq]|pmax(sb|sd|ud|uw)|pmin(sb|sd|ud|uw)|pmov[sz]x|pmuldq|pmulld|ptest|round[ps][sd]|pcmpgtq|pcmp[ei]str|crc32|popcnt|lzcnt|tzcnt)/))
        { print "x64_sse2 or frame code uses " m " in " fn; bad = 1 }
      if (avx2 && m ~ /^(andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx|tzcnt)$/)
        { print "avx2 code uses BMI instruction " m " in " fn; bad = 1 }
    }
    END { exit bad }' | head -20
  if [ "${PIPESTATUS[1]}" -ne 0 ]; then echo "FlareJobs.so: instructions outside the variant's set"; fail=1; fi
else
  echo "missing: $so"; fail=1
fi

if [ -f "$dll" ]; then
  info="$(x86_64-w64-mingw32-objdump -p "$dll")"
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$info" | sed -n 's/^\t\[ *[0-9]*\] //p' > "$tmp/windows"
  if ! LC_ALL=C sort -c "$tmp/windows" 2>/dev/null; then echo "FlareJobs.dll: export names not sorted"; fail=1; fi
  LC_ALL=C sort -o "$tmp/windows" "$tmp/windows"
  compare "FlareJobs.dll" "$tmp/windows"
  if grep -q 'DLL Name' <<<"$info"; then echo "FlareJobs.dll: has imports"; fail=1; fi
  if ! grep -qE $'^Entry 1 0+ 0+ ' <<<"$info"; then echo "FlareJobs.dll: has an import directory"; fail=1; fi
  if ! grep -qE $'^Entry 9 0+ 0+ ' <<<"$info"; then echo "FlareJobs.dll: has a TLS directory"; fail=1; fi
  if ! grep -qE $'^AddressOfEntryPoint\t0+$' <<<"$info"; then echo "FlareJobs.dll: has an entry routine"; fail=1; fi
  if x86_64-w64-mingw32-objdump -h "$dll" | grep -qE ' \.(CRT|tls|ctors|init_array)'; then
    echo "FlareJobs.dll: has load-time sections"; fail=1
  fi
else
  echo "missing: $dll"; fail=1
fi

if [ "$fail" -ne 0 ]; then echo "FlareJobs export check failed"; exit 1; fi
echo "FlareJobs export check passed ($(wc -l <"$tmp/expected") names)"
