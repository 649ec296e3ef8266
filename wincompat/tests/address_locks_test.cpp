/*
 * Checks the Win32 address waits and slim reader/writer locks, both for single-threaded results
 * and under contention. The wait tests park real threads on an address and use the waiter counts
 * from wincompat::testing to know when a thread is parked before waking it. Those counters are
 * global, so the test that compares totals resets them first. The lock test first walks through
 * ownership on one thread, then lets writers and readers share two plain variables that nothing
 * but the lock protects.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "windows.h"
#include "wincompat/testing.h"

namespace {

using namespace std::chrono_literals;
namespace wt = wincompat::testing;

// Polls a condition set by other threads, up to 5000 times with a sleep of 1 ms, so a failure
// takes at least five seconds. The final call catches a change made during the last sleep.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(WaitOnAddress, ComparesBySizeAndTimesOut) {
  alignas(8) unsigned char word[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (SIZE_T size : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(size);
    alignas(8) unsigned char same[8];
    memcpy(same, word, 8);
    alignas(8) unsigned char other[8];
    memcpy(other, word, 8);
    other[size - 1] ^= 0xFF;  // differs only in the last byte that the size covers
    // For size 4 only byte 3 differs, so comparing fewer bytes than asked would see equal values
    // and block forever here.
    EXPECT_TRUE(WaitOnAddress(word, other, size, INFINITE));  // differs: returns at once
    SetLastError(0);
    EXPECT_FALSE(WaitOnAddress(word, same, size, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TIMEOUT);
    EXPECT_FALSE(WaitOnAddress(word, same, size, 10));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TIMEOUT);
    EXPECT_EQ(wt::AddressWaiters(word), 0u);
  }
  alignas(8) unsigned char bytes[8] = {};
  // The contents differ, so a valid size would return TRUE; the failure therefore comes from the
  // size 3 itself.
  EXPECT_FALSE(WaitOnAddress(word, bytes, 3, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(WaitOnAddress, WakeSingleWakesOneAndWakeAllTheRest) {
  std::atomic<uint32_t> state{2};
  uint32_t two = 2;
  wt::Reset();
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      // One below INFINITE, so this is a very long finite timeout. The value of state does not
      // change in this test, which means only a wake can let these threads return TRUE.
      EXPECT_TRUE(WaitOnAddress(&state, &two, 4, 0xFFFFFFFE));
      ++woken;
    });
  // All three must be parked before the first wake, since a wake is not stored for threads that
  // arrive later.
  ASSERT_TRUE(Eventually([&] { return wt::AddressWaiters(&state) == 3; }));
  EXPECT_EQ(wt::WaitOnAddressCount(), 3u);
  // A wake on a neighbouring address reaches none of them.
  WakeByAddressAll(reinterpret_cast<char*>(&state) + 1);
  EXPECT_EQ(wt::AddressWaiters(&state), 3u);
  WakeByAddressSingle(&state);
  ASSERT_TRUE(Eventually([&] { return woken.load() == 1; }));
  EXPECT_EQ(wt::AddressWaiters(&state), 2u);
  WakeByAddressAll(&state);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(wt::WakeCount(), 3u);
  WakeByAddressSingle(&state);  // nobody parked: harmless
}

TEST(WaitOnAddress, WakeAfterValueChangeIsNotLost) {
  // The classic pattern: change the value, then wake; a waiter that compares after the change
  // returns at once, one that parked before it is woken.
  for (int round = 0; round < 200; ++round) {
    std::atomic<uint32_t> flag{0};
    std::thread waiter([&] {
      // The loop reads the flag again after each return, because WaitOnAddress may also return
      // without a change.
      uint32_t zero = 0;
      while (flag.load() == 0) WaitOnAddress(&flag, &zero, 4, INFINITE);
    });
    flag = 1;
    WakeByAddressSingle(&flag);
    waiter.join();
  }
}

TEST(SrwLock, ExclusiveAndSharedOwnership) {
  SRWLOCK lock = SRWLOCK_INIT;
  AcquireSRWLockExclusive(&lock);
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
  ReleaseSRWLockExclusive(&lock);
  AcquireSRWLockShared(&lock);
  // A successful try call takes ownership just like the blocking one, so two shared releases are
  // needed before an exclusive attempt can succeed.
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock));  // readers share
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockShared(&lock);
  ReleaseSRWLockShared(&lock);
  EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockExclusive(&lock);

  // Contended: writers and readers across threads keep the guarded pair consistent.
  long a = 0, b = 0;
  // Atomic because both readers may set it at once. a and b are deliberately plain: a reader let
  // in between the two increments would see them differ.
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        AcquireSRWLockExclusive(&lock);
        ++a;
        ++b;
        ReleaseSRWLockExclusive(&lock);
      }
    });
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        AcquireSRWLockShared(&lock);
        if (a != b) torn = true;
        ReleaseSRWLockShared(&lock);
      }
    });
  for (auto& t : threads) t.join();
  // Four writers with 20000 rounds each; a lost increment would make the sum smaller.
  EXPECT_EQ(a, 80000);
  EXPECT_EQ(b, 80000);
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(lock.Ptr, nullptr);  // released state is all zero again
}

}  // namespace
