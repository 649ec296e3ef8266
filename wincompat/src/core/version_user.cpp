// File version resources, the user name and the ANSI current directory.
// Leaves out: version resources altogether (Linux files carry none: the size is 0 with
// ERROR_RESOURCE_TYPE_NOT_FOUND), and user names that are not UTF-8.
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "windows.h"
#include "wincompat/layer.h"

extern "C" {

DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR, LPDWORD lpdwHandle) {
  WINC_FAULT_WIN32("GetFileVersionInfoSizeA", 0);
  if (lpdwHandle) *lpdwHandle = 0;
  SetLastError(1813);  // ERROR_RESOURCE_TYPE_NOT_FOUND
  return 0;
}

BOOL WINAPI GetFileVersionInfoA(LPCSTR, DWORD, DWORD, LPVOID) {
  SetLastError(1813);
  return FALSE;
}

BOOL WINAPI VerQueryValueA(LPCVOID, LPCSTR, LPVOID* lplpBuffer, PUINT puLen) {
  if (lplpBuffer) *lplpBuffer = nullptr;
  if (puLen) *puLen = 0;
  return FALSE;
}

// The buffer size in and the characters written with the NUL out, as on Windows.
BOOL WINAPI GetUserNameA(LPSTR lpBuffer, LPDWORD pcbBuffer) {
  WINC_FAULT_WIN32("GetUserNameA", FALSE);
  if (!pcbBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct passwd* pw = getpwuid(getuid());
  std::string name = pw && pw->pw_name ? pw->pw_name : std::to_string(getuid());
  if (!lpBuffer || *pcbBuffer < name.size() + 1) {
    *pcbBuffer = (DWORD)name.size() + 1;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(lpBuffer, name.c_str(), name.size() + 1);
  *pcbBuffer = (DWORD)name.size() + 1;
  return TRUE;
}

DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
  WCHAR wide[4096];
  DWORD n = GetCurrentDirectoryW(4096, wide);
  if (!n || n >= 4096) return 0;
  std::string text = wincompat::detail::Utf16ToUtf8((const char16_t*)wide, n);
  if (!lpBuffer || text.size() + 1 > nBufferLength) return (DWORD)text.size() + 1;
  memcpy(lpBuffer, text.c_str(), text.size() + 1);
  return (DWORD)text.size();
}

}  // extern "C"
