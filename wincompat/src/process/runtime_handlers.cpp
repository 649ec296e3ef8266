// The error mode and the C runtime's failure settings.
// Leaves out: effects that have no Linux counterpart. The error mode is only stored (Linux shows
// no error dialogs) and glibc never calls an invalid-parameter handler.
#include <atomic>

#include "windows.h"

namespace {
std::atomic<UINT> g_errorMode{0};
std::atomic<_invalid_parameter_handler> g_invalidParameter{nullptr};
}  // namespace

extern "C" {

UINT WINAPI SetErrorMode(UINT uMode) { return g_errorMode.exchange(uMode); }

_invalid_parameter_handler _set_invalid_parameter_handler(_invalid_parameter_handler handler) {
  return g_invalidParameter.exchange(handler);
}

}  // extern "C"
