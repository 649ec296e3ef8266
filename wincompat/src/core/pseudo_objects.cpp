// Placeholders for the current process and thread objects until their areas define them; weak so
// that the threads and process areas replace them.
#include "wincompat/objects.h"

namespace wincompat {
__attribute__((weak)) std::shared_ptr<KernelObject> CurrentProcessObject() { return nullptr; }
__attribute__((weak)) std::shared_ptr<KernelObject> CurrentThreadObject() { return nullptr; }
}  // namespace wincompat
