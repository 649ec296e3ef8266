// Environment variables over the C library's environment, with Windows' case-insensitive names.
// Leaves out: the per-drive "=C:" variables and GetEnvironmentStrings.
#include <cstdlib>
#include <mutex>
#include <string>

#include "windows.h"
#include "wincompat/layer.h"

extern char** environ;

namespace {

std::mutex& EnvLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

bool SameName(const std::string& a, const char* entry, size_t n) {
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower((unsigned char)a[i]) != tolower((unsigned char)entry[i])) return false;
  return true;
}

// The variable's name as stored (names match without regard to case), or empty when absent.
std::string StoredName(const std::string& name) {
  if (getenv(name.c_str())) return name;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq && SameName(name, *e, (size_t)(eq - *e))) return std::string(*e, (size_t)(eq - *e));
  }
  return {};
}

bool Lookup(const std::string& name, std::string* value) {
  std::lock_guard<std::mutex> g(EnvLock());
  std::string stored = StoredName(name);
  if (stored.empty()) return false;
  *value = getenv(stored.c_str());
  return true;
}

bool ValidName(const std::string& name) { return !name.empty() && name.find('=') == std::string::npos; }

}  // namespace

extern "C" {

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  WINC_FAULT_WIN32("GetEnvironmentVariableW", 0);
  std::string value;
  if (!lpName || !Lookup(wincompat::detail::Utf16ToUtf8((const char16_t*)lpName), &value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::u16string w = wincompat::detail::Utf8ToUtf16(value);
  // Too small a buffer: the size needed, counting the terminator; the buffer is left alone.
  if (!lpBuffer || w.size() + 1 > nSize) return (DWORD)w.size() + 1;
  memcpy(lpBuffer, w.data(), w.size() * sizeof(WCHAR));
  lpBuffer[w.size()] = 0;
  if (w.empty()) SetLastError(ERROR_SUCCESS);  // an empty value is told from a failure this way
  return (DWORD)w.size();
}

DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  WINC_FAULT_WIN32("GetEnvironmentVariableA", 0);
  std::string value;
  if (!lpName || !Lookup(lpName, &value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  if (!lpBuffer || value.size() + 1 > nSize) return (DWORD)value.size() + 1;
  memcpy(lpBuffer, value.c_str(), value.size() + 1);
  if (value.empty()) SetLastError(ERROR_SUCCESS);
  return (DWORD)value.size();
}

BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue) {
  WINC_FAULT_WIN32("SetEnvironmentVariableA", FALSE);
  if (!lpName || !ValidName(lpName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(EnvLock());
  std::string stored = StoredName(lpName);
  if (!lpValue) {
    // Null deletes the variable (deleting an absent one succeeds).
    if (!stored.empty()) unsetenv(stored.c_str());
    return TRUE;
  }
  if (setenv(stored.empty() ? lpName : stored.c_str(), lpValue, 1) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name = wincompat::detail::Utf16ToUtf8((const char16_t*)lpName);
  if (!lpValue) return SetEnvironmentVariableA(name.c_str(), nullptr);
  std::string value = wincompat::detail::Utf16ToUtf8((const char16_t*)lpValue);
  return SetEnvironmentVariableA(name.c_str(), value.c_str());
}

DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
  WINC_FAULT_WIN32("ExpandEnvironmentStringsW", 0);
  if (!lpSrc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string in((const char16_t*)lpSrc), out;
  for (size_t i = 0; i < in.size();) {
    size_t close = in[i] == u'%' ? in.find(u'%', i + 1) : std::u16string::npos;
    std::string value;
    if (close != std::u16string::npos && close > i + 1 &&
        Lookup(wincompat::detail::Utf16ToUtf8(in.c_str() + i + 1, close - i - 1), &value)) {
      out += wincompat::detail::Utf8ToUtf16(value);
      i = close + 1;
    } else if (close != std::u16string::npos && close > i + 1) {
      // An unknown variable stays as written, and its closing % may open the next reference.
      out.append(in, i, close - i);
      i = close;
    } else {
      out += in[i++];
    }
  }
  // The result counts the terminator; too small a buffer gets nothing and learns the size.
  DWORD needed = (DWORD)out.size() + 1;
  if (lpDst && nSize >= needed) {
    memcpy(lpDst, out.data(), out.size() * sizeof(WCHAR));
    lpDst[out.size()] = 0;
  }
  return needed;
}

}  // extern "C"
