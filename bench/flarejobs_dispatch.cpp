// FlareJobs: nanoseconds per dispatcher call and per work-stealing round trip, each against a
// reference measured in the same run (a direct indirect call; an atomic range counter).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "host/JobHost.h"
#include "job_kernels/frame/Dispatch.h"
#include "job_kernels/frame/State.h"

namespace {

bool TrivialBody(void* jobData, void*, void*, flare::WorkStealingRanges*, int32_t jobIndex) {
  return jobData != nullptr && jobIndex >= 0;
}

template <typename F>
double NanosecondsPer(int64_t n, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

void BM_DispatcherCall(benchmark::State& state) {
  flare::g_jobSlots[static_cast<int>(flare::JobId::RoundJob)] = reinterpret_cast<void*>(&TrivialBody);
  int data = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(flare_dispatch_RoundJob(&data, nullptr, nullptr, nullptr, 3));
  }
  // Reference: the same body through a function pointer the compiler cannot see through.
  flare::form::Entry* volatile direct = &TrivialBody;
  const double dispatch = NanosecondsPer(1 << 22, [&] {
    benchmark::DoNotOptimize(flare_dispatch_RoundJob(&data, nullptr, nullptr, nullptr, 3));
  });
  const double reference = NanosecondsPer(1 << 22, [&] { benchmark::DoNotOptimize(direct(&data, nullptr, nullptr, nullptr, 3)); });
  state.counters["ns_per_call"] = dispatch;
  state.counters["ns_direct_call"] = reference;
  state.counters["ratio_to_direct"] = dispatch / reference;
}
BENCHMARK(BM_DispatcherCall);

using RangeFn = bool (*)(void*, int32_t, int32_t*, int32_t*);

bool OneIndexAtATime(void*, void*, void*, void* ranges, int32_t jobIndex) {
  static const RangeFn range = reinterpret_cast<RangeFn>(
      host::JobHost::ExternalFor("Ovrix.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange"));
  int32_t begin = 0, end = 0;
  while (range(ranges, jobIndex, &begin, &end)) benchmark::DoNotOptimize(begin);
  return false;
}

void BM_WorkStealingRoundTrip(benchmark::State& state) {
  host::JobHost& hostRef = host::JobHost::Instance();
  const int workers = static_cast<int>(state.range(0));
  const int32_t length = 1 << 16;
  host::RunOptions options;
  options.workers = workers;
  options.policy = host::RangePolicy::SmallRanges;
  options.chunk = 1;
  double total = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    hostRef.RunParallelFor(&OneIndexAtATime, nullptr, length, options);
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    rounds += length;
  }
  // Reference: the same number of ranges taken from one shared atomic counter.
  std::atomic<int32_t> next{0};
  const double reference = NanosecondsPer(length, [&] { benchmark::DoNotOptimize(next.fetch_add(1)); });
  state.counters["ns_per_range"] = total / static_cast<double>(rounds);
  state.counters["ns_atomic_counter"] = reference;
  state.counters["ratio_to_atomic"] = total / static_cast<double>(rounds) / reference;
}
BENCHMARK(BM_WorkStealingRoundTrip)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
