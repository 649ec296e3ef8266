// FlareJobs as the player uses it: initialised with the job host's resolver, then one built job
// run on worker threads over stolen ranges, and one job that is not built yet.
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
const char kLstmJob[] = "1b940af58302222cdb2f6252175b8843";

// The record of a unary element-wise job.
struct UnaryRecord {
  const float* input;
  float* output;
  uint32_t p0, p1;
};

// The variant named at the end of a "not built" message: "... is not built into FlareJobs (avx2)".
std::string VariantOf(const std::string& message) {
  size_t open = message.rfind('(');
  if (open == std::string::npos || message.back() != ')') return "";
  return message.substr(open + 1, message.size() - open - 2);
}

}  // namespace

Outcome RunFlareJobs() {
  host::JobHost& jobs = host::JobHost::Instance();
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
  auto lstm = reinterpret_cast<host::JobEntryFn>(jobs.Symbol(kLstmJob));
  if (!exp || !lstm) {
    printf("    the library lacks the ExpJob or LstmJob export\n");
    return Outcome::Failed;
  }

  std::vector<float> input(64), output(input.size(), 0.0f);
  for (size_t i = 0; i < input.size(); ++i) input[i] = -4.0f + 0.125f * static_cast<float>(i);
  UnaryRecord record{input.data(), output.data(), 0, 0};
  host::RunOptions options;
  options.workers = 4;
  options.policy = host::RangePolicy::SmallRanges;
  options.chunk = 8;
  host::RunResult run = jobs.RunParallelFor(exp, &record, static_cast<int32_t>(input.size()), options);
  bool right = run.aborts.empty();
  for (size_t i = 0; i < input.size() && right; ++i)
    right = std::fabs(output[i] - std::exp(input[i])) <= 1e-6f * std::exp(input[i]);
  printf("    ExpJob over %zu values on %d workers (%zu ranges):", input.size(), options.workers, run.ranges.size());
  for (size_t i : {0, 16, 32, 40, 63}) printf(" exp(%g)=%.6g", input[i], output[i]);
  printf(" -> %s\n", right ? "matches std::exp" : "WRONG");

  // A job without a body answers through flare_abort; its message names the variant in use.
  // Called with no ranges, so that a job built since has nothing to do and just returns.
  options.policy = host::RangePolicy::NoRanges;
  options.workers = 1;
  run = jobs.RunParallelFor(lstm, nullptr, 0, options);
  if (run.aborts.empty()) {
    printf("    LstmJob is built now: no unbuilt job to show\n");
  } else {
    const host::JobAbort& abort = run.aborts.front();
    printf("    LstmJob -> flare_abort %s: \"%s\"\n", abort.type.c_str(), abort.message.c_str());
    std::string variant = VariantOf(abort.message);
    printf("    variant chosen by flare.initialize: %s\n", variant.empty() ? "unknown" : variant.c_str());
    right = right && abort.type == "System.NotImplementedException" && !variant.empty();
  }
  jobs.FreeLiveBlocks();
  return right ? Outcome::Passed : Outcome::Failed;
}

}  // namespace demo
