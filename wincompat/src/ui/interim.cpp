// Interim, weak definitions of calls that the process and file areas own, so that the export
// plug-in and its tests run before those areas land; the areas' own definitions replace them at
// link time. Each keeps only what the plug-in relies on.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "windows.h"
#include "wincompat/layer.h"
#include "wincompat/objects.h"

#define WINC_INTERIM extern "C" __attribute__((weak))

namespace {

std::string LinuxPath(LPCWSTR p) {
  std::string s = wincompat::detail::Utf16ToUtf8((const char16_t*)p);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

DWORD CopyOut(const std::u16string& v, LPWSTR buf, DWORD size) {
  if (v.size() + 1 > size) return (DWORD)v.size() + 1;  // the size needed, terminator included
  memcpy(buf, v.data(), v.size() * sizeof(WCHAR));
  buf[v.size()] = 0;
  return (DWORD)v.size();
}

class PosixFile : public wincompat::KernelObject {
 public:
  explicit PosixFile(int fd) : KernelObject("file"), fd_(fd) {}
  ~PosixFile() override { close(fd_); }
  BOOL Read(void* buffer, DWORD toRead, DWORD* read) override {
    ssize_t n = ::read(fd_, buffer, toRead);
    if (n < 0) {
      SetLastError(ERROR_READ_FAULT);
      return FALSE;
    }
    if (read) *read = (DWORD)n;
    return TRUE;
  }

 private:
  int fd_;
};

}  // namespace

WINC_INTERIM DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  WINC_FAULT_WIN32("GetTempPathW", 0);
  std::string p = "/tmp";
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
    const char* v = getenv(name);
    if (v && *v) {
      p = v;
      break;
    }
  }
  if (p.back() != '/' && p.back() != '\\') p += '/';
  return CopyOut(wincompat::detail::Utf8ToUtf16(p), lpBuffer, nBufferLength);
}

// Opens existing files for reading only, which is all the plug-in asks for.
WINC_INTERIM HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                                       DWORD dwCreationDisposition, DWORD, HANDLE) {
  WINC_FAULT_WIN32("CreateFileW", INVALID_HANDLE_VALUE);
  if (!lpFileName || dwDesiredAccess != GENERIC_READ || dwCreationDisposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int fd = open(LinuxPath(lpFileName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return wincompat::InsertHandle(std::make_shared<PosixFile>(fd));
}
