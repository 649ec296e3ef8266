// Timing shared by the benchmarks: each repetition runs every side once, in turn (the first side
// rotating), so that all sides see the same load of the shared machine; a side's figure is the
// median of its repetitions and the spread is the interquartile range of the per-repetition ratio.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace bench {

template <typename F>
double Nanoseconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * double(v.size() - 1);
  const size_t lo = size_t(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - double(lo));
}
inline double Median(const std::vector<double>& v) { return Quantile(v, 0.5); }

// Nanoseconds of every repetition, per side.
template <size_t N>
struct Turns {
  std::array<std::vector<double>, N> ns;
  double Median(size_t side) const { return bench::Median(ns[side]); }
  // Per repetition: time of `den` over time of `num`, so above 1 means `num` is faster.
  std::vector<double> Speed(size_t num, size_t den) const {
    std::vector<double> r;
    for (size_t i = 0; i < ns[num].size(); ++i) r.push_back(ns[den][i] / ns[num][i]);
    return r;
  }
};

// Runs every side once untimed (to fault in pages and warm caches), then `runs` repetitions.
// Each repetition is one iteration of the benchmark loop, timed manually as side 0's time.
template <size_t N>
Turns<N> InTurn(benchmark::State& state, const std::array<std::function<void()>, N>& sides) {
  Turns<N> t;
  for (auto& f : sides) f();
  size_t first = 0;
  for (auto _ : state) {
    std::array<double, N> ns{};
    for (size_t k = 0; k < N; ++k) {
      const size_t s = (first + k) % N;
      ns[s] = Nanoseconds(sides[s]);
    }
    for (size_t s = 0; s < N; ++s) t.ns[s].push_back(ns[s]);
    state.SetIterationTime(ns[0] * 1e-9);
    first = (first + 1) % N;
  }
  return t;
}

// Counters `name` (median of the per-repetition ratios) and `name`_spread (their interquartile range).
inline void ReportRatio(benchmark::State& state, const std::string& name, const std::vector<double>& ratios) {
  state.counters[name] = Median(ratios);
  state.counters[name + "_spread"] = Quantile(ratios, 0.75) - Quantile(ratios, 0.25);
}

}  // namespace bench
