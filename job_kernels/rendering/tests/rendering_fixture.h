// What the rendering job tests share: both variants initialised through the job host as the player
// does it, the bodies by job id, and the container records laid out by a test as the player lays
// them out (their own mirror of the byte layouts, so a layout slip in the library shows).
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/JobHost.h"
#include "job_kernels/rendering/tests/player_records.h"
#include "job_kernels/frame/Initialize.h"
#include "job_kernels/frame/State.h"

namespace rendertest {

using flare::JobId;
using host::JobHost;

inline std::vector<const flare::VariantTable*> Variants() {
  std::vector<const flare::VariantTable*> v = {&flare::x64_sse2::kVariant};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) v.push_back(&flare::avx2::kVariant);
  return v;
}

// A block from the host's tracking allocator, as the player would have made it.
inline void* HostBlock(int64_t size, int32_t allocator, int32_t alignment = 64) {
  auto mallocTracked = reinterpret_cast<void* (*)(int64_t, int32_t, int32_t, int32_t, int32_t)>(
      JobHost::ExternalFor("Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked"));
  return mallocTracked(size, alignment, allocator, 1, 0);
}

class RenderingTest : public ::testing::Test {
 public:
  void SetUp() override { JobHost::Instance().Reset(); }
  void TearDown() override { JobHost::Instance().Reset(); }

  // Binds, initialises the statics and fills the slots of one variant, as flare.initialize does.
  static void Use(const flare::VariantTable& variant) {
    JobHost::Instance().Reset();
    flare::InitializeVariant(variant, &JobHost::Resolve);
  }
  template <typename Fn = host::JobEntryFn>
  static Fn Body(JobId id) {
    return reinterpret_cast<Fn>(flare::g_jobSlots[static_cast<int>(id)]);
  }
  static host::RunResult Single(JobId id, void* record) { return JobHost::Instance().RunSingle(Body(id), record); }
  static host::RunResult Parallel(JobId id, void* record, int32_t length, host::RunOptions options = {}) {
    return JobHost::Instance().RunParallelFor(Body(id), record, length, options);
  }
  static void ExpectCleanAllocators() {
    for (const std::string& e : JobHost::Instance().AllocatorErrors()) ADD_FAILURE() << e;
  }
};

template <typename T>
std::multiset<T> Multiset(const T* p, size_t n) {
  return std::multiset<T>(p, p + n);
}

}  // namespace rendertest
