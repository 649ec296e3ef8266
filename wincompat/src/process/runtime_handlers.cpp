// The error mode and the C runtime's failure settings.
// Leaves out: effects that have no Linux counterpart. The error mode is only stored (Linux shows
// no error dialogs), the abort behaviour is only stored (abort raises SIGABRT as on Windows with
// the report-fault flag cleared), and glibc never calls an invalid-parameter handler.
#include <atomic>

#include "windows.h"

namespace {
std::atomic<UINT> g_errorMode{0};
std::atomic<unsigned int> g_abortBehavior{_WRITE_ABORT_MSG | _CALL_REPORTFAULT};
std::atomic<_invalid_parameter_handler> g_invalidParameter{nullptr};
}  // namespace

extern "C" {

UINT WINAPI SetErrorMode(UINT uMode) { return g_errorMode.exchange(uMode); }

_invalid_parameter_handler _set_invalid_parameter_handler(_invalid_parameter_handler handler) {
  return g_invalidParameter.exchange(handler);
}

unsigned int _set_abort_behavior(unsigned int flags, unsigned int mask) {
  unsigned int old = g_abortBehavior.load();
  g_abortBehavior = (old & ~mask) | (flags & mask);
  return old;
}

}  // extern "C"
