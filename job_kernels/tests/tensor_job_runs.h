// What the broadcast, reduction and softmax job tests share: each job body of both variants run on
// 8 workers of the job host over a chosen split of its index space, and the splits every job must
// give the same output for (one range, small ranges, seeded random cuts with empty ranges).
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "unary_job_fixture.h"

namespace tensortest {

using unarytest::VariantPair;
using unarytest::Variants;

struct Split {
  const char* name;
  host::RangePolicy policy;
  uint32_t seed;
  int32_t chunk;
};
inline std::vector<Split> Splits() {
  return {{"one range", host::RangePolicy::OneRange, 1, 16},
          {"ranges of 5", host::RangePolicy::SmallRanges, 1, 5},
          {"random 1", host::RangePolicy::RandomSplits, 1, 7},
          {"random 2", host::RangePolicy::RandomSplits, 2, 3},
          {"random 3", host::RangePolicy::RandomSplits, 3, 29}};
}

class TensorJobs : public unarytest::JobFixture {
 protected:
  static void Run(const VariantPair& v, flare::JobId id, void* record, int32_t n, const Split& split,
                  int workers = 8) {
    void* bodies[flare::kJobCount];
    v.jobs->fillBodies(bodies);
    host::RunOptions options;
    options.workers = workers;
    options.policy = split.policy;
    options.seed = split.seed;
    options.chunk = split.chunk;
    const host::RunResult r = host::JobHost::Instance().RunParallelFor(
        reinterpret_cast<host::JobEntryFn>(bodies[static_cast<int>(id)]), record, n, options);
    ASSERT_TRUE(r.aborts.empty()) << r.aborts[0].what();
  }
  static void RunOnce(const VariantPair& v, flare::JobId id, void* record, int32_t n) {
    Run(v, id, record, n, Splits()[0], 1);
  }
};

// The same float, NaN for NaN (payloads aside), zeros by sign.
inline bool SameFloat(float got, float want) {
  return std::isnan(want) ? std::isnan(got) : mathtest::Bits(got) == mathtest::Bits(want);
}
inline std::string Describe(const VariantPair& v, const Split& s) { return std::string(v.jobs->name) + ", " + s.name; }

}  // namespace tensortest
