/*
 * Fetches the system's text for an error code as UTF-16 and returns it as a temp-allocated UTF-8
 * string.
 */
#include "PlatformDependent/Win/WinUtils.h"

#include <windows.h>

#include <cstdio>

#include "PlatformDependent/Win/WinUnicode.h"

core::string FormatSystemError(uint32_t code) {
  LPWSTR buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPWSTR)&buffer, 0, nullptr);
  if (n == 0) {
    char text[100];
    snprintf(text, sizeof text, "Unknown error [%i]", (int)code);
    return core::string(text, kMemTempAlloc);
  }
  core::string result(kMemTempAlloc);
  NarrowUtf16(buffer, n, result, CP_UTF8);
  // FormatMessageW allocated this buffer, so it is released with LocalFree, after the conversion
  // has read it.
  LocalFree(buffer);
  return result;
}
