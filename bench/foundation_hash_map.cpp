// open_hash_map with string keys against std::unordered_map: insert, hit and miss lookups at 1k and
// 100k keys. Each benchmark times both on the same keys in the same run and reports
// ratio = ours / std (below 1 is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "Runtime/Core/Containers/open_hash_map.h"

namespace {

typedef open_hash_map<core::string, uint64_t> EngineMap;
typedef std::chrono::steady_clock Clock;

struct Keys {
  std::vector<core::string> engine;
  std::vector<std::string> standard;
  std::vector<core::string> engineMissing;
  std::vector<std::string> standardMissing;
};

const Keys& KeysFor(size_t n) {
  static std::unordered_map<size_t, Keys> cache;
  Keys& k = cache[n];
  if (k.engine.empty()) {
    for (size_t i = 0; i < n; ++i) {
      // Paths and symbol names of this length are what the crash handler keys by.
      std::string s = "module/frame/" + std::to_string(i * 2654435761u) + "/symbol";
      std::string m = "missing/" + std::to_string(i * 2246822519u) + "/name";
      k.engine.emplace_back(s, kMemTempAlloc);
      k.standard.push_back(s);
      k.engineMissing.emplace_back(m, kMemTempAlloc);
      k.standardMissing.push_back(m);
    }
  }
  return k;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void Report(benchmark::State& state, double ours, double reference) {
  state.counters["ours_ns_per_key"] = ours * 1e9 / (double)(state.iterations() * state.range(0));
  state.counters["std_ns_per_key"] = reference * 1e9 / (double)(state.iterations() * state.range(0));
  state.counters["ratio"] = ours / reference;
}

void BM_Insert(benchmark::State& state) {
  const Keys& k = KeysFor((size_t)state.range(0));
  double ours = 0, reference = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      EngineMap m(kMemTempAlloc);
      for (size_t i = 0; i < k.engine.size(); ++i) m[k.engine[i]] = i;
      benchmark::DoNotOptimize(m.size());
    }
    auto t1 = Clock::now();
    {
      std::unordered_map<std::string, uint64_t> m;
      for (size_t i = 0; i < k.standard.size(); ++i) m[k.standard[i]] = i;
      benchmark::DoNotOptimize(m.size());
    }
    auto t2 = Clock::now();
    ours += Seconds(t0, t1);
    reference += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t0, t1));
  }
  Report(state, ours, reference);
}

template <bool hit>
void BM_Lookup(benchmark::State& state) {
  const Keys& k = KeysFor((size_t)state.range(0));
  EngineMap engine(kMemTempAlloc);
  std::unordered_map<std::string, uint64_t> standard;
  for (size_t i = 0; i < k.engine.size(); ++i) {
    engine[k.engine[i]] = i;
    standard[k.standard[i]] = i;
  }
  const std::vector<core::string>& engineKeys = hit ? k.engine : k.engineMissing;
  const std::vector<std::string>& standardKeys = hit ? k.standard : k.standardMissing;
  double ours = 0, reference = 0;
  for (auto _ : state) {
    uint64_t found = 0;
    auto t0 = Clock::now();
    for (const core::string& key : engineKeys) found += engine.find(key) != nullptr;
    auto t1 = Clock::now();
    for (const std::string& key : standardKeys) found += standard.find(key) != standard.end();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(found);
    ours += Seconds(t0, t1);
    reference += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t0, t1));
  }
  Report(state, ours, reference);
}

BENCHMARK(BM_Insert)->Arg(1000)->Arg(100000)->UseManualTime();
BENCHMARK(BM_Lookup<true>)->Name("BM_Hit")->Arg(1000)->Arg(100000)->UseManualTime();
BENCHMARK(BM_Lookup<false>)->Name("BM_Miss")->Arg(1000)->Arg(100000)->UseManualTime();

}  // namespace
