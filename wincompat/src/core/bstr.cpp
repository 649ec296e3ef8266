// BSTR strings: a 4-byte byte count in front of the characters and a terminating NUL after them.
// Leaves out the string cache of oleaut32 (every free releases at once).
#include <cstdlib>
#include <cstring>

#include "oleauto.h"

extern "C" BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  auto* block = static_cast<unsigned char*>(malloc(sizeof(uint32_t) + (size_t(ui) + 1) * sizeof(OLECHAR)));
  if (!block) return nullptr;
  uint32_t bytes = ui * (uint32_t)sizeof(OLECHAR);
  memcpy(block, &bytes, sizeof bytes);
  auto* text = reinterpret_cast<OLECHAR*>(block + sizeof(uint32_t));
  if (strIn) memcpy(text, strIn, size_t(ui) * sizeof(OLECHAR));
  else memset(text, 0, size_t(ui) * sizeof(OLECHAR));
  text[ui] = 0;
  return text;
}

extern "C" BSTR WINAPI SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  UINT n = 0;
  while (psz[n]) ++n;
  return SysAllocStringLen(psz, n);
}

extern "C" void WINAPI SysFreeString(BSTR bstrString) {
  if (bstrString) free(reinterpret_cast<unsigned char*>(bstrString) - sizeof(uint32_t));
}

extern "C" UINT WINAPI SysStringLen(BSTR pbstr) {
  if (!pbstr) return 0;
  uint32_t bytes;
  memcpy(&bytes, reinterpret_cast<unsigned char*>(pbstr) - sizeof(uint32_t), sizeof bytes);
  return bytes / sizeof(OLECHAR);
}
