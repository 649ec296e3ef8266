// Ordinal string comparison. Leaves out: the system's own case table; case is folded with the C
// library's upper-casing of each UTF-16 unit (surrogate pairs compare by their units).
#include <cwctype>

#include "windows.h"

namespace {
int Length(LPCWSTR s, int n) {
  if (n >= 0) return n;
  int len = 0;
  while (s[len]) ++len;
  return len;
}
WCHAR Fold(WCHAR c) {
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  return (WCHAR)std::towupper((wint_t)c);
}
}  // namespace

extern "C" int WINAPI CompareStringOrdinal(LPCWSTR lpString1, int cchCount1, LPCWSTR lpString2, int cchCount2,
                                           BOOL bIgnoreCase) {
  if (!lpString1 || !lpString2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int n1 = Length(lpString1, cchCount1), n2 = Length(lpString2, cchCount2);
  for (int i = 0; i < n1 && i < n2; ++i) {
    WCHAR a = bIgnoreCase ? Fold(lpString1[i]) : lpString1[i];
    WCHAR b = bIgnoreCase ? Fold(lpString2[i]) : lpString2[i];
    if (a != b) return a < b ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  return n1 == n2 ? CSTR_EQUAL : (n1 < n2 ? CSTR_LESS_THAN : CSTR_GREATER_THAN);
}
