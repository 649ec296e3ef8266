// Interim definitions of calls that the core and file areas own (system message texts, CRT file
// opening, file deletion), so that the media plug-ins link and run before those areas land. All
// are weak: the areas' own definitions replace them.
// Left out: everything beyond what the media calls use (a message table of a few texts, no
// drive-letter mapping of paths).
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

WINC_WEAK DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD,
                                      va_list*) {
  struct Text {
    uint32_t id;
    const char16_t* text;
  };
  static const Text kTexts[] = {
      {0x80004005u, u"Unspecified error\r\n"},
      {0x8007000Eu, u"Not enough memory resources are available to complete this operation.\r\n"},
      {0x80070057u, u"The parameter is incorrect.\r\n"},
      {0x80070002u, u"The system cannot find the file specified.\r\n"},
      {0x80004001u, u"Not implemented\r\n"},
  };
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || !(dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) || !lpBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (const Text& t : kTexts) {
    if (t.id != dwMessageId) continue;
    std::u16string s = t.text;
    auto* out = (WCHAR*)LocalAlloc(LMEM_FIXED, (s.size() + 1) * sizeof(WCHAR));
    if (!out) return 0;
    memcpy(out, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    *(WCHAR**)lpBuffer = out;
    return (DWORD)s.size();
  }
  SetLastError(317);  // ERROR_MR_MID_NOT_FOUND
  return 0;
}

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
