// The C runtime's wide-path file calls over the layer's file model.
// Leaves out: text-mode translation (Linux files are read and written as they are), the
// "ccs=" encodings of _wfopen, and share modes (a C runtime stream shares everything).
#include <cerrno>
#include <string>

#include "windows.h"
#include "../file/file_internal.h"
#include "wincompat/layer.h"

extern "C" {

FILE* _wfopen(const WCHAR* path, const WCHAR* mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  wincompat::files::Resolved r = wincompat::files::Resolve(path);
  if (!r.ok) {
    errno = ENOENT;
    return nullptr;
  }
  std::string m;
  for (const WCHAR* p = mode; *p; ++p)
    if (*p != u't') m += (char)*p;  // "t" (text) has no meaning here
  return fopen(r.host.c_str(), m.c_str());
}

int _wstat(const WCHAR* path, struct stat* status) {
  if (!path || !status) {
    errno = EINVAL;
    return -1;
  }
  wincompat::files::Resolved r = wincompat::files::Resolve(path);
  if (!r.ok) {
    errno = ENOENT;
    return -1;
  }
  return stat(r.host.c_str(), status);
}

}  // extern "C"
