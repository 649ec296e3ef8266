// Thread-local storage slots.
// Leaves out: fiber-local storage. There are 1088 slots, as on Windows (64 plus 1024 expansion).
#include <algorithm>
#include <mutex>

#include "windows.h"
#include "wincompat/layer.h"

namespace {

constexpr DWORD kSlots = 1088;

// A slot's generation changes each time it is handed out, so that values a thread stored under an
// earlier owner of the index read back as null (TlsAlloc gives every thread a null value).
struct Slots {
  std::mutex lock;
  bool used[kSlots] = {};
  uint64_t generation[kSlots] = {};
};
Slots& S() {
  static Slots* s = new Slots;
  return *s;
}

struct Value {
  void* value = nullptr;
  uint64_t generation = 0;
};
// Plain thread-local pointers (no destructor of their own), so that thread-exit code of other
// thread_local objects may still use TLS after the cleanup below has run.
thread_local Value* t_values = nullptr;
thread_local size_t t_count = 0;
struct Cleanup {
  bool armed = false;
  ~Cleanup() {
    delete[] t_values;
    t_values = nullptr;
    t_count = 0;
  }
};
thread_local Cleanup t_cleanup;

void Grow(size_t count) {
  Value* grown = new Value[count];
  for (size_t i = 0; i < t_count; ++i) grown[i] = t_values[i];
  delete[] t_values;
  t_values = grown;
  t_count = count;
  t_cleanup.armed = true;  // constructs the cleanup for this thread
}

// The current generation of an allocated slot, or 0 when the index is not allocated.
uint64_t Generation(DWORD index) {
  if (index >= kSlots) return 0;
  Slots& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  return s.used[index] ? s.generation[index] : 0;
}

}  // namespace

extern "C" {

DWORD WINAPI TlsAlloc(void) {
  WINC_FAULT_WIN32("TlsAlloc", TLS_OUT_OF_INDEXES);
  Slots& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  for (DWORD i = 0; i < kSlots; ++i) {
    if (s.used[i]) continue;
    s.used[i] = true;
    ++s.generation[i];
    return i;
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

BOOL WINAPI TlsFree(DWORD dwTlsIndex) {
  Slots& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  if (dwTlsIndex >= kSlots || !s.used[dwTlsIndex]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  s.used[dwTlsIndex] = false;
  return TRUE;
}

LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex) {
  uint64_t gen = Generation(dwTlsIndex);
  if (!gen) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Success clears the last error so that a stored null can be told from a failure.
  SetLastError(ERROR_SUCCESS);
  if (dwTlsIndex >= t_count || t_values[dwTlsIndex].generation != gen) return nullptr;
  return t_values[dwTlsIndex].value;
}

BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
  uint64_t gen = Generation(dwTlsIndex);
  if (!gen) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwTlsIndex >= t_count) Grow(std::max<size_t>(dwTlsIndex + 1, 64));
  t_values[dwTlsIndex] = Value{lpTlsValue, gen};
  return TRUE;
}

}  // extern "C"
