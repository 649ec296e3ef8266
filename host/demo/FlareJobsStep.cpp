// FlareJobs as the player uses it: initialised with the job host's resolver, then one job run on
// worker threads over stolen ranges.
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "DemoSteps.h"
#include "host/JobHost.h"
#include "host/PluginHost.h"

namespace demo {
namespace {

// Jobs are exported under their hashes.
const char kExpJob[] = "829e8f67fffa76970a189ee0daa05abc";

// The record of a unary element-wise job.
struct UnaryRecord {
  // The job receives this record as a bare pointer, so order and types are fixed: input at byte 0,
  // output at 8, p0 at 16, p1 at 20.
  const float* input;
  float* output;
  uint32_t p0, p1;
};

}  // namespace

Outcome RunFlareJobs() {
  host::JobHost& jobs = host::JobHost::Instance();
  // The host is shared by the whole process; clearing it makes the look-ups counted below belong
  // to this run.
  jobs.Reset();
  if (!jobs.LoadLibrary(host::DeliverablePath("FlareJobs"))) {
    printf("    cannot load: %s\n", jobs.LibraryError().c_str());
    return Outcome::Failed;
  }
  jobs.InitializeLibrary();
  const std::vector<std::string> asked = jobs.ResolvedNames();
  const std::set<std::string> distinct(asked.begin(), asked.end());
  printf("    flare.initialize resolved %zu distinct externals through the job host (%zu look-ups)\n", distinct.size(),
         asked.size());
  auto exp = reinterpret_cast<host::JobEntryFn>(jobs.Symbol(kExpJob));
  if (!exp) {
    printf("    the library lacks the ExpJob export\n");
    return Outcome::Failed;
  }

  std::vector<float> input(64), output(input.size(), 0.0f);
  // Runs from -4 to 3.875 in steps of 0.125; index 32 is exactly 0, so its printed result should
  // be 1.
  for (size_t i = 0; i < input.size(); ++i) input[i] = -4.0f + 0.125f * static_cast<float>(i);
  UnaryRecord record{input.data(), output.data(), 0, 0};
  host::RunOptions options;
  options.workers = 4;
  options.policy = host::RangePolicy::SmallRanges;
  // 64 values in chunks of 8 make 8 ranges, dealt round-robin as two for each of the 4 workers.
  options.chunk = 8;
  host::RunResult run = jobs.RunParallelFor(exp, &record, static_cast<int32_t>(input.size()), options);
  // An abort on any worker fails the step and skips the comparison, whose tolerance is relative:
  // exp(-4), about 0.0183, may differ by about 1.8e-8.
  bool right = run.aborts.empty();
  for (size_t i = 0; i < input.size() && right; ++i)
    right = std::fabs(output[i] - std::exp(input[i])) <= 1e-6f * std::exp(input[i]);
  printf("    ExpJob over %zu values on %d workers (%zu ranges):", input.size(), options.workers, run.ranges.size());
  for (size_t i : {0, 16, 32, 40, 63}) printf(" exp(%g)=%.6g", input[i], output[i]);
  printf(" -> %s\n", right ? "matches std::exp" : "WRONG");

  jobs.FreeLiveBlocks();
  return right ? Outcome::Passed : Outcome::Failed;
}

}  // namespace demo
