// Placeholder for the current-process object until the process area defines it; weak so that the
// process area replaces it. (The current-thread object lives in threads.cpp.)
#include "wincompat/objects.h"

namespace wincompat {
__attribute__((weak)) std::shared_ptr<KernelObject> CurrentProcessObject() { return nullptr; }
}  // namespace wincompat
