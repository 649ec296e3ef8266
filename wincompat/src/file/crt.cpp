// C runtime file calls over the file model. Leaves out: share-mode checks against open handles
// (the C runtime opens with full sharing) and the "ccs=" encodings.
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
  return fopen(r.host.c_str(), m.c_str());
}
