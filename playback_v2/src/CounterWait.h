// Time-outs of the audio path, measured on the performance counter, the clock the audio device
// and the session clock run on. The waits re-check their deadline every 10 ms, and a
// notification ends them at once.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "SessionStatus.h"

// Waits on `condition` (with `lock` held) until `done` holds, for at most `seconds` of the
// counter. Returns the last value of `done`.
template <typename Done>
bool WaitOnCounter(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, double seconds,
                   Done done) {
  const double deadline = NowQpcSeconds() + seconds;
  while (!done()) {
    if (NowQpcSeconds() >= deadline) return false;
    condition.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

// The same for a waiter that takes a time-out and a predicate, such as the sample mailbox.
template <typename Waiter, typename Done>
bool WaitOnCounter(Waiter& waiter, double seconds, Done done) {
  const double deadline = NowQpcSeconds() + seconds;
  for (;;) {
    if (waiter.Wait(std::chrono::milliseconds(10), done)) return true;
    if (NowQpcSeconds() >= deadline) return false;
  }
}
