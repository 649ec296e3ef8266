// open_hash_map with string keys against std::unordered_map: insert, hit and miss lookups at 1k and
// 100k keys. Each benchmark times both on the same keys in the same run and reports
// ratio = ours / std (below 1 is faster). The standard map and its keys allocate through malloc,
// as on the standard allocator: the engine replaces the global operator new with its own headed
// allocations, which would otherwise slow the reference down.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Runtime/Core/Containers/open_hash_map.h"
#include "bench/common/in_turn.h"

namespace {

typedef open_hash_map<core::string, uint64_t> EngineMap;

// std::allocator's behaviour without the program's replaced operator new.
template <typename T>
struct MallocAllocator {
  typedef T value_type;
  MallocAllocator() = default;
  template <typename U>
  MallocAllocator(const MallocAllocator<U>&) {}
  T* allocate(size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <typename U>
  bool operator==(const MallocAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const MallocAllocator<U>&) const { return false; }
};
typedef std::basic_string<char, std::char_traits<char>, MallocAllocator<char>> StdKey;
// The same hash as std::hash<std::string>.
struct StdKeyHash {
  size_t operator()(const StdKey& s) const { return std::hash<std::string_view>()(std::string_view(s.data(), s.size())); }
};
typedef std::unordered_map<StdKey, uint64_t, StdKeyHash, std::equal_to<StdKey>,
                           MallocAllocator<std::pair<const StdKey, uint64_t>>>
    StdMap;
typedef std::chrono::steady_clock Clock;

struct Keys {
  std::vector<core::string> engine;
  std::vector<StdKey> standard;
  std::vector<core::string> engineMissing;
  std::vector<StdKey> standardMissing;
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
      k.standard.emplace_back(s.data(), s.size());
      k.engineMissing.emplace_back(m, kMemTempAlloc);
      k.standardMissing.emplace_back(m.data(), m.size());
    }
  }
  return k;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Medians of the per-iteration times (each iteration runs both, in turn) and of their ratio.
void Report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& reference) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / reference[i]);
  state.counters["ours_ns_per_key"] = bench::Median(ours) * 1e9 / (double)state.range(0);
  state.counters["std_ns_per_key"] = bench::Median(reference) * 1e9 / (double)state.range(0);
  bench::ReportRatio(state, "ratio", ratios);
}

void BM_Insert(benchmark::State& state) {
  const Keys& k = KeysFor((size_t)state.range(0));
  std::vector<double> ours, reference;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      EngineMap m(kMemTempAlloc);
      for (size_t i = 0; i < k.engine.size(); ++i) m[k.engine[i]] = i;
      benchmark::DoNotOptimize(m.size());
    }
    auto t1 = Clock::now();
    {
      StdMap m;
      for (size_t i = 0; i < k.standard.size(); ++i) m[k.standard[i]] = i;
      benchmark::DoNotOptimize(m.size());
    }
    auto t2 = Clock::now();
    ours.push_back(Seconds(t0, t1));
    reference.push_back(Seconds(t1, t2));
    state.SetIterationTime(Seconds(t0, t1));
  }
  Report(state, ours, reference);
}

template <bool hit>
void BM_Lookup(benchmark::State& state) {
  const Keys& k = KeysFor((size_t)state.range(0));
  EngineMap engine(kMemTempAlloc);
  StdMap standard;
  for (size_t i = 0; i < k.engine.size(); ++i) {
    engine[k.engine[i]] = i;
    standard[k.standard[i]] = i;
  }
  const std::vector<core::string>& engineKeys = hit ? k.engine : k.engineMissing;
  const std::vector<StdKey>& standardKeys = hit ? k.standard : k.standardMissing;
  std::vector<double> ours, reference;
  for (auto _ : state) {
    uint64_t found = 0;
    auto t0 = Clock::now();
    for (const core::string& key : engineKeys) found += engine.find(key) != nullptr;
    auto t1 = Clock::now();
    for (const StdKey& key : standardKeys) found += standard.find(key) != standard.end();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(found);
    ours.push_back(Seconds(t0, t1));
    reference.push_back(Seconds(t1, t2));
    state.SetIterationTime(Seconds(t0, t1));
  }
  Report(state, ours, reference);
}

BENCHMARK(BM_Insert)->Arg(1000)->Arg(100000)->UseManualTime();
BENCHMARK(BM_Lookup<true>)->Name("BM_Hit")->Arg(1000)->Arg(100000)->UseManualTime();
BENCHMARK(BM_Lookup<false>)->Name("BM_Miss")->Arg(1000)->Arg(100000)->UseManualTime();

}  // namespace
