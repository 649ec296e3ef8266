// The engine Mutex against std::recursive_mutex: uncontended lock/unlock pairs, and 4 threads
// incrementing one counter under the lock. Each benchmark runs both in the same run and reports
// ratio = ours / std (below 1 is faster), the median of the rounds with its spread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Runtime/Threads/Mutex.h"
#include "bench/common/in_turn.h"

namespace {

typedef std::chrono::steady_clock Clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

const int kPairsPerRound = 100000;

template <typename Lock>
double Uncontended(Lock& lock, long& counter) {
  auto t0 = Clock::now();
  for (int i = 0; i < kPairsPerRound; ++i) {
    lock.lock();
    ++counter;
    lock.unlock();
  }
  return Seconds(t0, Clock::now());
}

struct EngineLock {
  Mutex m;
  void lock() { m.Lock(); }
  void unlock() { m.Unlock(); }
};

template <typename Lock>
double Contended(Lock& lock, int threads, long& counter) {
  std::vector<std::thread> workers;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < kPairsPerRound / threads; ++i) {
        lock.lock();
        ++counter;
        lock.unlock();
      }
    });
  for (auto& w : workers) w.join();
  return Seconds(t0, Clock::now());
}

// Medians of the per-round times (each round runs both, in turn) and of their ratio.
void Report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& reference) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / reference[i]);
  state.counters["ours_ns_per_pair"] = bench::Median(ours) * 1e9 / kPairsPerRound;
  state.counters["std_ns_per_pair"] = bench::Median(reference) * 1e9 / kPairsPerRound;
  bench::ReportRatio(state, "ratio", ratios);
}

void BM_Uncontended(benchmark::State& state) {
  // glibc's mutexes skip their atomic instructions while the process has never had a second
  // thread; the engine always has several, so the reference is measured as it runs there.
  std::thread([] {}).join();
  EngineLock ours;
  std::recursive_mutex reference;
  long counter = 0;
  std::vector<double> a, b;
  for (auto _ : state) {
    const double t = Uncontended(ours, counter);
    a.push_back(t);
    b.push_back(Uncontended(reference, counter));
    state.SetIterationTime(t);
  }
  benchmark::DoNotOptimize(counter);
  Report(state, a, b);
}

void BM_FourThreads(benchmark::State& state) {
  EngineLock ours;
  std::recursive_mutex reference;
  long counter = 0;
  std::vector<double> a, b;
  for (auto _ : state) {
    const double t = Contended(ours, 4, counter);
    a.push_back(t);
    b.push_back(Contended(reference, 4, counter));
    state.SetIterationTime(t);
  }
  benchmark::DoNotOptimize(counter);
  Report(state, a, b);
}

BENCHMARK(BM_Uncontended)->UseManualTime();
BENCHMARK(BM_FourThreads)->UseManualTime();

}  // namespace
