/*
 * Implements the recursive lock: TryLock takes a free state word or spins for a while, Lock parks
 * when that fails, and Unlock wakes one waiter if the state was 2. The state word decides whether
 * the lock is held; owner and recursion serve re-entry by the holder.
 */
#include "Runtime/Threads/Mutex.h"

#include <windows.h>
#include <intrin.h>

#include "Runtime/Misc/CPUInfo.h"

static_assert(sizeof(Mutex) == 128, "state word alone in its cache line, owner and recursion in the next");

namespace {

// The monitor pair of the spin; only called when the processor has MONITORX/MWAITX.
__attribute__((target("mwaitx"))) void ArmMonitor(const volatile void* word) {
  _mm_monitorx(const_cast<void*>(word), 0, 0);
}

__attribute__((target("mwaitx"))) void WaitOnMonitor(uint32_t ticks) { _mm_mwaitx(2, 0, ticks); }

}  // namespace

bool Mutex::TryLock(uint32_t n) {
  const uint64_t self = GetCurrentThreadId();
  if (m_Owner.load(std::memory_order_relaxed) == self) {
    ++m_Recursion;
    return true;
  }
  const bool monitorX = CPUHasMonitorX();
  for (;;) {
    uint32_t s = m_State.load();
    while (s == 0) {
      if (m_State.compare_exchange_strong(s, 1)) {
        m_Owner.store(self, std::memory_order_relaxed);
        return true;
      }
    }
    bool changed = false;
    if (monitorX) {
      while (n > 0 && !changed) {
        // Lock's budget of 200 is spent in waits of 64, 64, 64 and 8 rounds while the state stays
        // the same.
        const uint32_t w = n < 64 ? n : 64;
        n -= w;
        ArmMonitor(&m_State);
        // A change made before the monitor was armed would not end the wait, so look again first.
        if (m_State.load() != s) {
          changed = true;
          break;
        }
        WaitOnMonitor(w * 32);
        if (m_State.load() != s) changed = true;
      }
    } else {
      while (n > 0) {
        --n;
        _mm_pause();
        if (m_State.load() != s) {
          changed = true;
          break;
        }
      }
    }
    if (!changed) return false;
  }
}

void Mutex::Lock() {
  if (TryLock(kLockSpinBudget)) return;
  uint32_t e = 0;
  for (;;) {
    if (m_State.compare_exchange_strong(e, e + 1)) {
      if (e == 0) {
        m_Owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
        return;
      }
      break;  // 1 became 2
    }
    if (e == 2) break;
  }
  uint32_t previous;
  do {
    uint32_t parked = 2;
    WaitOnAddress(&m_State, &parked, sizeof parked, 0xFFFFFFFE);
    // Takes the lock as 2, not 1, because others may still be parked; at worst Unlock makes a
    // needless wake.
    previous = m_State.exchange(2);
  } while (previous != 0);
  m_Owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
}

void Mutex::Unlock() {
  if (m_Recursion > 0) {
    --m_Recursion;
    return;
  }
  // Cleared before the release; afterwards it could erase the next holder's id.
  m_Owner.store(0, std::memory_order_relaxed);
  if (m_State.exchange(0) == 2) WakeByAddressSingle(&m_State);
}
