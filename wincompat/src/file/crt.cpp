// C runtime file calls over the file model. Leaves out: share-mode checks against open handles
// (the C runtime opens with full sharing), the "ccs=" encodings and the "t", "c", "n", "S", "R",
// "T", "D" and "N" mode letters beyond accepting them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "file_internal.h"

extern "C" FILE* _wfopen(const WCHAR* filename, const WCHAR* mode) {
  if (!filename || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  wincompat::files::Resolved r = wincompat::files::Resolve(filename);
  if (!r.ok) {
    errno = ENOENT;
    return nullptr;
  }
  std::string m = wincompat::files::Narrow(mode);
  const size_t comma = m.find(',');
  if (comma != std::string::npos) m.resize(comma);
  int flags;
  switch (m.empty() ? 0 : m[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  if (m.find('+') != std::string::npos) flags = (flags & ~O_ACCMODE) | O_RDWR;
  // Only regular files: a FIFO or device would block the open or the reads for ever.
  int fd = wincompat::files::OpenHost(r.host, flags, 0666);
  if (fd < 0) return nullptr;
  std::string fdMode = m.substr(0, 1) + (m.find('+') != std::string::npos ? "+" : "");
  FILE* f = fdopen(fd, fdMode.c_str());
  if (!f) close(fd);
  return f;
}
