// What the FlareJobs benchmarks share: a job body of either variant called directly over one
// range, and the fastest of runs of a job and its outside reference taken in turn.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "job_kernels/frame/State.h"

namespace flarebench {

// The player's range function for a direct call: [0, length) as one range, then no more.
struct OneShot {
  uint8_t playerOwned[16];
  int32_t* pairs;
  bool handed;
  int32_t length;
};
inline bool OneRange(flare::WorkStealingRanges* ranges, int32_t, int32_t* begin, int32_t* end) {
  OneShot* r = reinterpret_cast<OneShot*>(ranges);
  if (r->handed) return false;
  r->handed = true;
  *begin = 0;
  *end = r->length;
  return true;
}

template <typename F>
inline double Nanoseconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}
// The fastest of `runs` runs of the job and of the reference, taken in turn, so that both see the
// same load of the (shared) machine.
template <typename Job, typename Reference>
inline std::pair<double, double> FastestInTurn(int runs, Job&& job, Reference&& reference) {
  job();
  reference();
  double j = 1e300, r = 1e300;
  for (int i = 0; i < runs; ++i) {
    j = std::min(j, Nanoseconds(job));
    r = std::min(r, Nanoseconds(reference));
  }
  return {j, r};
}

inline bool HasAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

inline flare::form::Entry* Body(flare::JobId id, bool wide) {
  static void* bodies[2][flare::kJobCount];
  void** slots = bodies[wide ? 1 : 0];
  (wide ? flare::avx2::kVariant : flare::x64_sse2::kVariant).fillBodies(slots);
  flare::g_externalSlots[static_cast<int>(flare::External::Range)] = reinterpret_cast<void*>(&OneRange);
  return reinterpret_cast<flare::form::Entry*>(slots[static_cast<int>(id)]);
}

inline void Call(flare::form::Entry* body, void* record, int32_t length) {
  OneShot ranges{};
  ranges.length = length;
  body(record, nullptr, nullptr, reinterpret_cast<flare::WorkStealingRanges*>(&ranges), 0);
}

}  // namespace flarebench
