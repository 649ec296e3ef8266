// The C runtime's wide-path status call over the layer's file model (its _wfopen lives with the
// file area). Leaves out: the fields Windows fills differently (st_dev, st_ino, st_mode's bits).
#include <cerrno>
#include <string>

#include "windows.h"
#include "../file/file_internal.h"
#include "wincompat/layer.h"

extern "C" {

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
