// The temporary folder, a Windows path on the layer's file model.
// Leaves out: the checks Windows makes that the folder exists.
#include <cstdlib>
#include <cstring>
#include <string>

#include "windows.h"
#include "wincompat/layer.h"

extern "C" {

// The temporary folder as Windows finds it: TMP, then TEMP, then the user's profile folder, then
// the Windows folder, with a trailing backslash. Tests set TMP.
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
  if (dir.empty()) dir = "C:\\Windows";
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  std::u16string w = wincompat::detail::Utf8ToUtf16(dir);
  // The length without the NUL, or the size needed with it when the buffer is too small.
  if (w.size() + 1 > nBufferLength) return (DWORD)w.size() + 1;
  memcpy(lpBuffer, w.data(), w.size() * sizeof(WCHAR));
  lpBuffer[w.size()] = 0;
  return (DWORD)w.size();
}

}  // extern "C"
