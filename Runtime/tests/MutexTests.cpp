/*
 * Checks the recursive mutex through its state word: 0 is free, 1 is held, and 2 is held with a
 * thread that may be parked on it. The tests also compare counters of address waits, wakes and
 * monitor instructions before and after a step, which shows whether a thread slept, was woken or
 * only spun. The threaded tests control the order of events with atomics and by waiting until the
 * other thread is really parked.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <intrin.h>

#include <atomic>
#include <thread>

#include "Runtime/Misc/CPUInfo.h"
#include "Runtime/Threads/Mutex.h"
#include "wincompat/testing.h"

namespace wt = wincompat::testing;

namespace {

// Waits (without sleeping) until a thread is parked on the lock's state word.
void WaitForParkedThread(const Mutex& m) {
  while (wt::AddressWaiters(&m) == 0) std::this_thread::yield();
}

TEST(Mutex, LayoutAndZeroState) {
  // A static object starts out as zero bytes, and those must already mean an unlocked mutex
  // without an owner.
  static Mutex zero;
  EXPECT_EQ(alignof(Mutex), 64u);
  EXPECT_EQ(sizeof(Mutex), 128u);
  EXPECT_EQ(zero.GetState(), 0u);
  EXPECT_EQ(zero.GetOwner(), 0u);
}

TEST(Mutex, RecursionNeedsOneUnlockPerLock) {
  Mutex m;
  m.Lock();
  EXPECT_EQ(m.GetState(), 1u);
  EXPECT_EQ(m.GetOwner(), (uint64_t)GetCurrentThreadId());
  m.Lock();
  // The owner's try succeeds even with no spin budget and counts as one more nested lock.
  EXPECT_TRUE(m.TryLock(0));
  // Counts only the locks beyond the first: three locks give 2, while the state word stays 1.
  EXPECT_EQ(m.GetRecursion(), 2u);
  EXPECT_EQ(m.GetState(), 1u);
  m.Unlock();
  m.Unlock();
  // Two of three locks are undone, so the mutex must still be held by this thread.
  EXPECT_EQ(m.GetState(), 1u);
  EXPECT_EQ(m.GetOwner(), (uint64_t)GetCurrentThreadId());
  const uint64_t wakes = wt::WakeCount();
  m.Unlock();
  EXPECT_EQ(m.GetState(), 0u);
  EXPECT_EQ(m.GetOwner(), 0u);
  EXPECT_EQ(wt::WakeCount(), wakes);  // unlock from state 1 wakes nobody
}

TEST(Mutex, TryLockOnForeignLock) {
  Mutex m;
  m.Lock();
  const uint64_t waits = wt::WaitOnAddressCount();
  bool zeroBudget = true, spun = true;
  // The tries run on a second thread because the owner's own would succeed through recursion. Both
  // results start as true, so a thread that never wrote them would fail the test.
  std::thread other([&] {
    zeroBudget = m.TryLock(0);
    spun = m.TryLock(200);
  });
  // Joining first makes it sound to read the two plain bools and the wait counter.
  other.join();
  EXPECT_FALSE(zeroBudget);
  EXPECT_FALSE(spun);
  EXPECT_EQ(wt::WaitOnAddressCount(), waits);  // trying never parks
  EXPECT_EQ(m.GetState(), 1u);
  m.Unlock();
}

TEST(Mutex, LoserParksAndEachUnlockWakesOnce) {
  Mutex m;
  m.Lock();
  const uint64_t waits = wt::WaitOnAddressCount();
  const uint64_t wakes = wt::WakeCount();
  // 99 lies outside the states 0, 1 and 2 and means that the loser does not hold the lock yet.
  std::atomic<uint32_t> stateWhileHeld{99};
  std::atomic<bool> release{false};
  std::thread loser([&] {
    m.Lock();
    stateWhileHeld = m.GetState();
    while (!release) std::this_thread::yield();
    m.Unlock();
  });
  // Unlocking before the loser is parked could let it take the lock without any wait, and the
  // counts below would not hold.
  WaitForParkedThread(m);
  EXPECT_EQ(m.GetState(), 2u);
  // Not an exact count, since a wait on an address may return early and be repeated.
  EXPECT_GE(wt::WaitOnAddressCount(), waits + 1);
  m.Unlock();
  while (stateWhileHeld == 99) std::this_thread::yield();
  // Read while the loser still holds the lock, so only the first unlock can have caused a wake.
  EXPECT_EQ(wt::WakeCount(), wakes + 1);
  EXPECT_EQ(stateWhileHeld, 2u);  // the woken thread leaves state 2 behind
  release = true;
  loser.join();
  EXPECT_EQ(m.GetState(), 0u);
  EXPECT_EQ(wt::WakeCount(), wakes + 2);  // its unlock from state 2 wakes once too
}

TEST(Mutex, ManyThreadsCount) {
  Mutex m;
  int counter = 0;
  std::thread threads[4];
  for (auto& t : threads)
    t = std::thread([&] {
      for (int i = 0; i < 20000; ++i) {
        MutexLock lock(m);
        // The nested guard makes each round go through the recursion path as well. The counter is
        // a plain int that only the lock protects, so a gap in exclusion would show as a total
        // below 4 * 20000 = 80000.
        MutexLock again(m);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_EQ(m.GetState(), 0u);
}

// Spinning on a held lock: timed monitor waits of at most 64 rounds each where the processor has
// MONITORX (200 = 64 + 64 + 64 + 8), PAUSE rounds otherwise.
TEST(Mutex, SpinPathFollowsTheProcessor) {
  const struct {
    bool monitorX;
    uint64_t waits;
  } cases[] = {{true, 4}, {false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.monitorX);
    wt::ClearCpuid();
    int regs[4];
    __cpuid(regs, (int)0x80000001);
    // Bit 29 of ECX in leaf 0x80000001 announces MONITORX. Only this bit is forced on or off; the
    // other bits and registers keep the values just read.
    const uint32_t ecx = c.monitorX ? ((uint32_t)regs[2] | (1u << 29)) : ((uint32_t)regs[2] & ~(1u << 29));
    wt::SetCpuid(0x80000001, 0, (uint32_t)regs[0], (uint32_t)regs[1], ecx, (uint32_t)regs[3]);
    // The leaves have to be read again after each override, or CPUHasMonitorX would answer from
    // the earlier reading.
    ReadCPUIDLeaves();
    EXPECT_EQ(CPUHasMonitorX(), c.monitorX);

    Mutex m;
    m.Lock();
    const uint64_t monitors = wt::MonitorxCount(), mwaits = wt::MwaitxCount();
    bool got = true;
    std::thread other([&] { got = m.TryLock(200); });
    other.join();
    EXPECT_FALSE(got);
    EXPECT_EQ(wt::MwaitxCount() - mwaits, c.waits);
    EXPECT_EQ(wt::MonitorxCount() - monitors, c.waits);
    m.Unlock();
  }
  // Puts the real processor's answers back for the tests that follow.
  wt::ClearCpuid();
  ReadCPUIDLeaves();
}

}  // namespace
