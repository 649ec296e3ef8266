// FlareJobs: nanoseconds per dispatcher call and per work-stealing range round trip, each against a
// reference measured in the same run (a direct indirect call; the same ranges taken inline).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "bench/common/in_turn.h"

#include "job_kernels/frame/Dispatch.h"
#include "job_kernels/frame/State.h"

namespace {

bool TrivialBody(void* jobData, void*, void*, flare::WorkStealingRanges*, int32_t jobIndex) {
  return jobData != nullptr && jobIndex >= 0;
}

void BM_DispatcherCall(benchmark::State& state) {
  flare::g_jobSlots[static_cast<int>(flare::JobId::RoundJob)] = reinterpret_cast<void*>(&TrivialBody);
  int data = 0;
  // Reference: the same body through a function pointer the compiler cannot see through.
  flare::form::Entry* volatile direct = &TrivialBody;
  const int calls = 4096;
  std::array<std::function<void()>, 2> sides = {
      [&] {
        for (int i = 0; i < calls; ++i)
          benchmark::DoNotOptimize(flare_dispatch_RoundJob(&data, nullptr, nullptr, nullptr, 3));
      },
      [&] {
        for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(direct(&data, nullptr, nullptr, nullptr, 3));
      }};
  const bench::Turns<2> t = bench::InTurn(state, sides);
  state.counters["ns_per_call"] = t.Median(0) / calls;
  state.counters["ns_direct_call"] = t.Median(1) / calls;
  std::vector<double> slower;
  for (double r : t.Speed(0, 1)) slower.push_back(1 / r);
  bench::ReportRatio(state, "ratio_vs_direct", slower);
}
BENCHMARK(BM_DispatcherCall)->UseManualTime()->Iterations(2000);

// The simplest range function a player can hand over: one index at a time from a shared counter.
struct CounterRanges {
  uint8_t playerOwned[16];
  std::atomic<int32_t> next;
  int32_t length;
};
bool NextIndex(flare::WorkStealingRanges* ranges, int32_t, int32_t* begin, int32_t* end) {
  CounterRanges* r = reinterpret_cast<CounterRanges*>(ranges);
  const int32_t i = r->next.fetch_add(1, std::memory_order_relaxed);
  if (i >= r->length) return false;
  *begin = i;
  *end = i + 1;
  return true;
}

// The library's part of a range round trip: ReluJob, called through its dispatcher on one thread,
// asks the player's range function for each one-element range and does that element. The
// reference takes the same ranges from the same counter and does the same element inline, so the
// ratio is what the dispatcher, the call back through the external slot and the job's per-range
// work add (no threads or queues of a host are timed).
void BM_WorkStealingRoundTrip(benchmark::State& state) {
  void* bodies[flare::kJobCount];
  flare::x64_sse2::kVariant.fillBodies(bodies);
  const int id = static_cast<int>(flare::JobId::ReluJob);
  flare::g_jobSlots[id] = bodies[id];
  flare::g_externalSlots[static_cast<int>(flare::External::Range)] = reinterpret_cast<void*>(&NextIndex);
  const int32_t length = 1 << 14;
  std::vector<float> in(length), out(length);
  for (int32_t i = 0; i < length; ++i) in[size_t(i)] = float(i % 7) - 3.0f;
  struct {
    const void* input;
    void* output;
    float p0, p1;
  } record{in.data(), out.data(), 0, 0};
  CounterRanges ranges{};
  ranges.length = length;
  std::array<std::function<void()>, 2> sides = {
      [&] {
        ranges.next.store(0);
        flare_dispatch_ReluJob(&record, nullptr, nullptr, reinterpret_cast<flare::WorkStealingRanges*>(&ranges), 0);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        ranges.next.store(0);
        int32_t b, e;
        bool (*volatile range)(flare::WorkStealingRanges*, int32_t, int32_t*, int32_t*) = &NextIndex;
        while (range(reinterpret_cast<flare::WorkStealingRanges*>(&ranges), 0, &b, &e))
          for (int32_t i = b; i < e; ++i) out[size_t(i)] = in[size_t(i)] > 0 ? in[size_t(i)] : 0;
        benchmark::DoNotOptimize(out.data());
      }};
  const bench::Turns<2> t = bench::InTurn(state, sides);
  state.counters["ns_per_range"] = t.Median(0) / length;
  state.counters["ns_per_range_inline"] = t.Median(1) / length;
  std::vector<double> slower;  // job time over reference time: below 1.1 means under 10% overhead
  for (double r : t.Speed(0, 1)) slower.push_back(1 / r);
  bench::ReportRatio(state, "ratio_vs_inline", slower);
}
BENCHMARK(BM_WorkStealingRoundTrip)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
