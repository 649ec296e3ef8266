// What the unary job tests share: each library variant next to the same variant of the math
// routines compiled for the tests, the UnaryJobData record, and a fixture that binds the player's
// functions the jobs call and runs a body over a range with a chosen split.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "host/JobHost.h"
#include "job_kernels/frame/State.h"
#include "math_variants.h"

namespace unarytest {

struct VariantPair {
  const flare::VariantTable* jobs;
  const mathtest::Variant* math;
};
inline std::vector<VariantPair> Variants() {
  std::vector<VariantPair> v{{&flare::x64_sse2::kVariant, &mathtest::Sse2Variant()}};
  if (mathtest::Avx2Variant().usable()) v.push_back({&flare::avx2::kVariant, &mathtest::Avx2Variant()});
  return v;
}

struct UnaryRecord {
  const void* input;
  void* output;
  uint32_t p0, p1;
};

class JobFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host::JobHost::Instance().Reset();
    for (flare::External e : {flare::External::Range, flare::External::HalfToFloat, flare::External::FloatToHalf})
      flare::g_externalSlots[static_cast<int>(e)] =
          host::JobHost::ExternalFor(flare::kExternalNames[static_cast<int>(e)]);
  }
  // Runs a job's body over [0, n) with the given split.
  static void Run(const flare::VariantTable& v, flare::JobId id, void* record, int32_t n,
                  host::RangePolicy policy = host::RangePolicy::RandomSplits) {
    void* bodies[flare::kJobCount];
    v.fillBodies(bodies);
    host::RunOptions options;
    options.policy = policy;
    options.chunk = 13;
    const host::RunResult r = host::JobHost::Instance().RunParallelFor(
        reinterpret_cast<host::JobEntryFn>(bodies[static_cast<int>(id)]), record, n, options);
    ASSERT_TRUE(r.aborts.empty()) << r.aborts[0].what();
  }
};

}  // namespace unarytest
