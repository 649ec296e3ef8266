/*
 * Converts text in two API calls, one to measure and one to fill; an empty input skips the API,
 * and a measured length of 0 clears the output.
 */
#include "PlatformDependent/Win/WinUnicode.h"

#include <windows.h>

void WidenUtf8(core::string_span s, core::wide_string& out) {
  const int n = s.length ? MultiByteToWideChar(CP_UTF8, 0, s.data, (int)s.length, nullptr, 0) : 0;
  if (n <= 0) {
    out.clear();
    return;
  }
  // The size leaves out a terminator, because the length is passed explicitly.
  out.resize((size_t)n);
  MultiByteToWideChar(CP_UTF8, 0, s.data, (int)s.length, out.data(), n);
}

void NarrowUtf16(const WCHAR* s, size_t length, core::string& out, unsigned codePage) {
  const int n =
      length ? WideCharToMultiByte(codePage, 0, s, (int)length, nullptr, 0, nullptr, nullptr) : 0;
  if (n <= 0) {
    out.clear();
    return;
  }
  out.resize((size_t)n);
  WideCharToMultiByte(codePage, 0, s, (int)length, out.data(), n, nullptr, nullptr);
}
