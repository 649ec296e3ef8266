// Thread last-error value and the CP_UTF8 code-page conversions.
// Leaves out: code pages other than CP_UTF8 (CP_ACP is treated as UTF-8, as on a UTF-8 system
// locale) and the WC_NO_BEST_FIT_CHARS family of flags.
#include "windows.h"

namespace {
thread_local DWORD t_lastError = 0;

// Decodes one UTF-8 sequence at s[i..n); returns the code point or -1 for an invalid sequence,
// advancing i past the bytes that make up the (possibly invalid) unit, as Windows does: an invalid
// lead byte or a broken sequence consumes one byte at a time up to the bad byte.
int32_t DecodeUtf8(const unsigned char* s, int n, int& i) {
  unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  int32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return -1;
  }
  int j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= n) {
      i = j;
      return -1;
    }
    unsigned char d = s[j];
    // The second byte's range depends on the lead byte (no overlongs, no surrogates, <= U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (k == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (d < lo || d > hi) {
      i = j;
      return -1;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  i = j;
  return cp;
}
}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
  if (!lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 || (lpWideCharStr == nullptr && cchWideChar != 0) ||
      (CodePage != CP_UTF8 && CodePage != CP_ACP)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwFlags & ~(DWORD)MB_ERR_INVALID_CHARS) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const unsigned char* s = (const unsigned char*)lpMultiByteStr;
  int n = cbMultiByte < 0 ? (int)strlen(lpMultiByteStr) + 1 : cbMultiByte;
  int out = 0;
  int i = 0;
  while (i < n) {
    int32_t cp = DecodeUtf8(s, n, i);
    if (cp < 0) {
      if (dwFlags & MB_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = 0xFFFD;
    }
    int units = cp >= 0x10000 ? 2 : 1;
    if (cchWideChar) {
      if (out + units > cchWideChar) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      if (units == 2) {
        lpWideCharStr[out] = (WCHAR)(0xD800 + ((cp - 0x10000) >> 10));
        lpWideCharStr[out + 1] = (WCHAR)(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        lpWideCharStr[out] = (WCHAR)cp;
      }
    }
    out += units;
  }
  return out;
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
  if (!lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0 || (lpMultiByteStr == nullptr && cbMultiByte != 0) ||
      (CodePage != CP_UTF8 && CodePage != CP_ACP)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With CP_UTF8 the default-character arguments must be null.
  if (lpDefaultChar || lpUsedDefaultChar) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwFlags & ~(DWORD)WC_ERR_INVALID_CHARS) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  int n = cchWideChar;
  if (n < 0) {
    n = 0;
    while (lpWideCharStr[n]) ++n;
    ++n;
  }
  int out = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t cp = lpWideCharStr[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && lpWideCharStr[i + 1] >= 0xDC00 && lpWideCharStr[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lpWideCharStr[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (dwFlags & WC_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = 0xFFFD;
    }
    char buf[4];
    int len;
    if (cp < 0x80) {
      buf[0] = (char)cp;
      len = 1;
    } else if (cp < 0x800) {
      buf[0] = (char)(0xC0 | (cp >> 6));
      buf[1] = (char)(0x80 | (cp & 0x3F));
      len = 2;
    } else if (cp < 0x10000) {
      buf[0] = (char)(0xE0 | (cp >> 12));
      buf[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
      buf[2] = (char)(0x80 | (cp & 0x3F));
      len = 3;
    } else {
      buf[0] = (char)(0xF0 | (cp >> 18));
      buf[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
      buf[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
      buf[3] = (char)(0x80 | (cp & 0x3F));
      len = 4;
    }
    if (cbMultiByte) {
      if (out + len > cbMultiByte) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      memcpy(lpMultiByteStr + out, buf, (size_t)len);
    }
    out += len;
  }
  return out;
}

}  // extern "C"
