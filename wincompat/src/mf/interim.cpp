// Interim definitions of calls that the file area owns (CRT file opening, file deletion), so that
// the media plug-ins link and run before that area lands. Both are weak: the area's own
// definitions replace them.
// Left out: drive-letter mapping of paths (paths are the host's own, with `\` read as `/`).
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "windows.h"
#include "winc/media_interim.h"
#include "wincompat/layer.h"

#define WINC_WEAK __attribute__((weak))

namespace {
std::string HostPath(LPCWSTR p) {
  std::string s = wincompat::detail::Utf16ToUtf8(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}
}  // namespace

extern "C" {

WINC_WEAK FILE* _wfopen(const WCHAR* filename, const WCHAR* mode) {
  if (!filename || !mode) return nullptr;
  return fopen(HostPath(filename).c_str(), wincompat::detail::Utf16ToUtf8(mode).c_str());
}

WINC_WEAK BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  WINC_FAULT_WIN32("DeleteFileW", FALSE);
  std::string p = HostPath(lpFileName);
  struct stat sb;
  if (lstat(p.c_str(), &sb) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (S_ISDIR(sb.st_mode) || unlink(p.c_str()) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
