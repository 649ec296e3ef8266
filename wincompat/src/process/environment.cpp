// Environment variables over the C library's environment, and the temporary folder.
// Leaves out: case-insensitive variable names (names match exactly, as the product spells them)
// and the environment block calls.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "windows.h"
#include "wincompat/layer.h"

namespace {
std::mutex& EnvLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Copies a value out the Windows way: the length without the NUL when it fits, otherwise the
// size needed with the NUL and the buffer untouched.
template <typename Ch>
DWORD CopyOut(const std::basic_string<Ch>& v, Ch* buffer, DWORD size) {
  if (v.size() + 1 > size) return (DWORD)v.size() + 1;
  memcpy(buffer, v.data(), v.size() * sizeof(Ch));
  buffer[v.size()] = 0;
  return (DWORD)v.size();
}
}  // namespace

extern "C" {

DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  WINC_FAULT_WIN32("GetEnvironmentVariableA", 0);
  std::lock_guard<std::mutex> g(EnvLock());
  const char* v = lpName ? getenv(lpName) : nullptr;
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return CopyOut(std::string(v), lpBuffer, nSize);
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  WINC_FAULT_WIN32("GetEnvironmentVariableW", 0);
  if (!lpName) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::string name = wincompat::detail::Utf16ToUtf8((const char16_t*)lpName);
  std::lock_guard<std::mutex> g(EnvLock());
  const char* v = getenv(name.c_str());
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return CopyOut(wincompat::detail::Utf8ToUtf16(v), (char16_t*)lpBuffer, nSize);
}

BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue) {
  WINC_FAULT_WIN32("SetEnvironmentVariableA", FALSE);
  if (!lpName || !*lpName || strchr(lpName, '=')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(EnvLock());
  if (lpValue) setenv(lpName, lpValue, 1);
  else unsetenv(lpName);
  return TRUE;
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name = wincompat::detail::Utf16ToUtf8((const char16_t*)lpName);
  std::string value = lpValue ? wincompat::detail::Utf16ToUtf8((const char16_t*)lpValue) : std::string();
  return SetEnvironmentVariableA(name.c_str(), lpValue ? value.c_str() : nullptr);
}

// The temporary folder as Windows finds it: TMP, then TEMP, then the user's profile folder, with
// a trailing backslash. Tests set TMP.
DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  WINC_FAULT_WIN32("GetTempPathW", 0);
  std::string dir;
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    const char* v = getenv(name);
    if (v && *v) {
      dir = v;
      break;
    }
  }
  if (dir.empty()) dir = "C:\\Windows\\Temp";
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  std::u16string w = wincompat::detail::Utf8ToUtf16(dir);
  // The length without the NUL, or the size needed with it when the buffer is too small.
  if (w.size() + 1 > nBufferLength) return (DWORD)w.size() + 1;
  memcpy(lpBuffer, w.data(), w.size() * sizeof(WCHAR));
  lpBuffer[w.size()] = 0;
  return (DWORD)w.size();
}

}  // extern "C"
