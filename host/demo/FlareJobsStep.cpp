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

// The job table's rows, to find a parallel-for job that is not built yet.
struct JobRow {
  const char* hash;
  const char* name;
  const char* entry;
};
#define FLARE_JOB(hash, name, entry, ...) {hash, #name, #entry},
const JobRow kJobRows[] = {
#include "job_kernels/frame/JobTable.inc"
};
#undef FLARE_JOB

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
  if (!exp) {
    printf("    the library lacks the ExpJob export\n");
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

  // A job without a body answers through flare_abort; its message names the variant in use. The
  // parallel-for jobs are called with no ranges, so that a built one has nothing to do and just
  // returns; the first that aborts is shown.
  options.policy = host::RangePolicy::NoRanges;
  options.workers = 1;
  bool shown = false;
  for (const JobRow& row : kJobRows) {
    auto job = reinterpret_cast<host::JobEntryFn>(jobs.Symbol(row.hash));
    if (std::string(row.entry) != "Entry" || !job) continue;
    run = jobs.RunParallelFor(job, nullptr, 0, options);
    if (run.aborts.empty()) continue;
    const host::JobAbort& abort = run.aborts.front();
    printf("    %s -> flare_abort %s: \"%s\"\n", row.name, abort.type.c_str(), abort.message.c_str());
    std::string variant = VariantOf(abort.message);
    printf("    variant chosen by flare.initialize: %s\n", variant.empty() ? "unknown" : variant.c_str());
    right = right && abort.type == "System.NotImplementedException" && !variant.empty();
    shown = true;
    break;
  }
  if (!shown) printf("    every parallel-for job is built now: no unbuilt job to show\n");
  jobs.FreeLiveBlocks();
  return right ? Outcome::Passed : Outcome::Failed;
}

}  // namespace demo
