// The engine's recursive lock: a 32-bit state word alone in its cache line (0 free, 1 held,
// 2 held and a thread may be parked), then the owner thread id and the recursion count. Locking
// spins briefly (timed monitor waits where the processor has MONITORX, else PAUSE rounds) and then
// parks on the state word with WaitOnAddress. A zero-filled Mutex is a free lock. Not fair.
#pragma once
#include <atomic>
#include <cstdint>

class alignas(64) Mutex {
 public:
  constexpr Mutex() : m_State(0), m_Pad{}, m_Owner(0), m_Recursion(0) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // True when the calling thread holds the lock afterwards; spins at most `spinBudget` rounds.
  bool TryLock(uint32_t spinBudget = 0);
  void Lock();
  void Unlock();

  uint32_t GetState() const { return m_State.load(std::memory_order_relaxed); }
  uint64_t GetOwner() const { return m_Owner.load(std::memory_order_relaxed); }
  uint32_t GetRecursion() const { return m_Recursion; }

  static const uint32_t kLockSpinBudget = 200;

 private:
  std::atomic<uint32_t> m_State;
  char m_Pad[60];
  // Written only by the holder; others compare it with their own id (relaxed is enough for that).
  std::atomic<uint64_t> m_Owner;
  uint32_t m_Recursion;
};

// Scoped holder.
class MutexLock {
 public:
  explicit MutexLock(Mutex& m) : m_Mutex(&m) { m_Mutex->Lock(); }
  ~MutexLock() { m_Mutex->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* m_Mutex;
};
