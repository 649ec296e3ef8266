// The draw-command jobs of one view (CountVisibleInstancesJob on the workers, then
// AllocateCullingOutputJob, then EmitDrawCommandsJob on the workers) per variant on 1 and 8
// workers, over 10^5 visible instances in 2,000 batches, half of the ranges drawn indirectly.
// Reported: draw commands and instances per second; the speed over a plain one-thread grouping
// with std::stable_sort that writes the same commands and instance lists (ratio_to_sort_grouping);
// for avx2 its speed over the x64_sse2 bodies on the same workers (ratio_to_sse2); and the share
// (atomics_percent) of the family's time that its atomic adds take, measured as the same adds on the
// same counters and workers back to back, less the same loop with plain adds (an upper bound: back
// to back, the adds contend more than between the jobs' work).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "bench/common/in_turn.h"
#include "bench/flarejobs_workers.h"
#include "job_kernels/frame/State.h"
#include "job_kernels/rendering/tests/draw_scene.h"

namespace {

using flare::JobId;
using flarebench::NextRange;
using flarebench::SharedRanges;
using flarebench::WorkerPool;
using flarebench::JobFn;
using rendertest::Scene;
using rendertest::SharedIndirect;
using rendertest::View;

constexpr int32_t kInstances = 100000;
constexpr int32_t kBatches = 2000;
constexpr int32_t kRanges = 40;
constexpr int32_t kChunk = 16;  // batches per work range

// The output arrays come from one arena, emptied before every run.
struct Arena {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(64u << 20);
  size_t used = 0;
} g_arena;
void* ArenaMalloc(int64_t size, int32_t, int32_t, int32_t) {
  void* p = g_arena.bytes.data() + g_arena.used;
  g_arena.used += (static_cast<size_t>(size) + 63) & ~size_t{63};
  return p;
}

struct Bodies {
  JobFn count, allocate, emit;
};
Bodies BodiesOf(int variant) {
  const flare::VariantTable& table = variant == 1 ? flare::avx2::kVariant : flare::x64_sse2::kVariant;
  void* bodies[flare::kJobCount];
  table.fillBodies(bodies);
  flare::g_externalSlots[static_cast<int>(flare::External::Range)] = reinterpret_cast<void*>(&NextRange);
  flare::g_externalSlots[static_cast<int>(flare::External::Malloc)] = reinterpret_cast<void*>(&ArenaMalloc);
  auto body = [&](JobId id) { return reinterpret_cast<JobFn>(bodies[static_cast<int>(id)]); };
  return {body(JobId::CountVisibleInstancesJob), body(JobId::AllocateCullingOutputJob), body(JobId::EmitDrawCommandsJob)};
}

// Every instance visible and drawn by exactly one batch: two splits and the fade bit, a few
// configurations per batch, one instance in ten mirrored.
Scene BenchScene() {
  std::mt19937 rng(17);
  Scene sc;
  sc.splitCount = 2;
  sc.fadeBit = true;
  sc.wordBit = false;
  sc.dense.resize(kInstances);
  std::iota(sc.dense.begin(), sc.dense.end(), 0);
  std::shuffle(sc.dense.begin(), sc.dense.end(), rng);
  sc.mirrored.assign((kInstances + 63) / 64, 0);
  for (int32_t p = 0; p < kInstances; ++p) {
    if (rng() % 10 == 0) sc.mirrored[p >> 6] |= uint64_t{1} << (p & 63);
    const uint8_t common[] = {0b010, 0b110, 0b111, 0b100};
    sc.visibility.push_back(common[rng() % 4]);
    sc.crossFade.push_back(rng() % 8 == 0 ? static_cast<uint8_t>(140) : 255);
    for (int a = 0; a < 6; ++a) sc.bounds.push_back(static_cast<float>(p + a));
  }
  sc.meshLod.assign(kInstances, 0);
  for (int32_t k = 0; k < 64; ++k) sc.values.Put(k, 300 + k, true);
  for (int32_t r = 0; r < kRanges; ++r) {
    rendertest::BatchRange range{};
    range.key.word4 = r;
    range.key.indirectAllowed = r % 2;
    range.batchCount = kBatches / kRanges;
    sc.ranges.push_back(range);
  }
  for (int32_t b = 0; b < kBatches; ++b) {
    rendertest::DrawBatch batch{};
    batch.key0 = b;
    batch.lodLevel = b % 2 ? 0 : -1;  // meshLod 0: both kinds select every instance
    batch.flags = b % 3 == 0 ? 8 : 0;
    batch.lookupKey = b % 100;
    batch.range = sc.ranges[b / (kBatches / kRanges)].key;
    batch.instanceCount = kInstances / kBatches;
    batch.indexCount = 36;
    sc.batches.push_back(batch);
    sc.batchOrder.push_back(b);
  }
  sc.instanceList.resize(kInstances);
  std::iota(sc.instanceList.begin(), sc.instanceList.end(), 0);
  std::shuffle(sc.instanceList.begin(), sc.instanceList.end(), rng);
  sc.Finish();
  return sc;
}

struct Family {
  const Scene& sc;
  View view;
  SharedIndirect shared;
  rendertest::ViewRecords records;
  SharedRanges ranges{};

  explicit Family(const Scene& s) : sc(s) {
    shared.args.resize(kInstances);
    shared.instances.resize(kInstances);
    records = rendertest::LayRecords(sc, view, shared);
    ranges.length = static_cast<int32_t>(sc.batches.size());
    ranges.chunk = kChunk;
  }
  void Run(const Bodies& b, WorkerPool& pool) {
    g_arena.used = 0;
    view.entryCounter = View::kEntryStart;
    shared.counters[0] = shared.counters[1] = 0;
    auto* r = reinterpret_cast<flare::WorkStealingRanges*>(&ranges);
    ranges.cursor = 0;
    pool.Run([&](int w) { b.count(records.count.bytes, nullptr, nullptr, r, w); });
    b.allocate(records.allocate.bytes, nullptr, nullptr, r, 0);
    ranges.cursor = 0;
    pool.Run([&](int w) { b.emit(records.emit.bytes, nullptr, nullptr, r, w); });
  }
  int32_t Commands() const { return view.output.drawCommandCount + view.output.indirectCommandCount; }
};

// The same output written plainly on one thread: per batch its instances sorted by configuration
// (stable, so entry order stays within one), then commands and instance lists in range order.
struct SortGrouping {
  const Scene& sc;
  std::vector<std::pair<uint32_t, int32_t>> keyed;
  std::vector<rendertest::DrawCommand> commands;
  std::vector<int32_t> instances;
  explicit SortGrouping(const Scene& s) : sc(s) {}
  void Run() {
    commands.clear();
    instances.clear();
    for (int32_t b : sc.batchOrder) {
      const rendertest::DrawBatch& batch = sc.batches[b];
      keyed.clear();
      for (int32_t e = batch.firstEntry; e < batch.firstEntry + batch.instanceCount; ++e) {
        const int32_t p = sc.instanceList[e];
        if (sc.visibility[p] == 0 || (batch.lodLevel >= 0 && (sc.meshLod[p] & 0x3F) != batch.lodLevel)) continue;
        uint32_t value = static_cast<uint32_t>((p >> 1) + sc.typeBase[p & 1]);
        if (sc.crossFade[p] != 255) value |= static_cast<uint32_t>(sc.crossFade[p] - 127) << 24;
        keyed.push_back({sc.Configuration(p), static_cast<int32_t>(value)});
      }
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
      for (size_t k = 0; k < keyed.size(); ++k) {
        if (k == 0 || keyed[k].first != keyed[k - 1].first) {
          rendertest::DrawCommand c{};
          c.flags = batch.flags | (keyed[k].first & 1);
          c.splitMask = static_cast<uint16_t>(keyed[k].first >> 2);
          c.visibleOffset = static_cast<int32_t>(instances.size());
          c.key0 = batch.key0;
          commands.push_back(c);
        }
        ++commands.back().visibleCount;
        instances.push_back(keyed[k].second);
      }
    }
  }
};

// The atomic adds of one family run on its counters as the counting job makes them (one entry
// reservation per batch; per work range, three statistics adds per split its batches reach), over
// the same work ranges.
struct AtomicSkeleton {
  std::vector<uint8_t> reserves;     // per batch: has entries
  std::vector<uint32_t> splitsOf;    // per batch: the splits its entries reach
  int32_t counter = 0;
  std::vector<int32_t> statistics = std::vector<int32_t>(96);
  SharedRanges ranges{};
  explicit AtomicSkeleton(const Family& f) {
    for (size_t b = 0; b < f.sc.batches.size(); ++b) {
      reserves.push_back(f.view.entryCountOut[b] > 0);
      uint32_t splits = 0;
      for (int32_t e = f.view.firstEntryOut[b]; e < f.view.firstEntryOut[b] + f.view.entryCountOut[b]; ++e)
        splits |= static_cast<uint32_t>(f.view.entryConfig[e]) >> 2;
      splitsOf.push_back(splits & ((1u << f.sc.splitCount) - 1));
    }
    ranges.length = static_cast<int32_t>(reserves.size());
    ranges.chunk = kChunk;
  }
  template <bool atomic>
  static void Add(int32_t* target) {
    if (atomic)
      __atomic_fetch_add(target, 1, __ATOMIC_ACQ_REL);
    else
      *static_cast<volatile int32_t*>(target) = *static_cast<volatile int32_t*>(target) + 1;
  }
  template <bool atomic>
  void Run(WorkerPool& pool) {
    ranges.cursor = 0;
    auto* r = reinterpret_cast<flare::WorkStealingRanges*>(&ranges);
    pool.Run([&](int w) {
      int32_t begin = 0, end = 0;
      while (NextRange(r, w, &begin, &end)) {
        uint32_t splits = 0;
        for (int32_t b = begin; b < end; ++b) {
          if (reserves[b]) Add<atomic>(&counter);
          splits |= splitsOf[b];
        }
        for (int32_t z = 0; z < 32; ++z)
          if ((splits >> z) & 1)
            for (int k = 0; k < 3; ++k) Add<atomic>(&statistics[3 * z + k]);
      }
    });
    Add<atomic>(&counter);  // the layout's two reservations
    Add<atomic>(&counter);
  }
};

// Arguments: variant (0 x64_sse2, 1 avx2), workers.
void BM_DrawCommands(benchmark::State& state) {
  const int variant = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  if (variant == 1 && !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) {
    state.SkipWithError("no avx2 here");
    return;
  }
  static const Scene scene = BenchScene();
  const Bodies mine = BodiesOf(variant);
  const Bodies baseline = BodiesOf(0);
  WorkerPool pool(workers);
  Family family(scene), other(scene);
  family.Run(mine, pool);
  SortGrouping reference(scene);
  AtomicSkeleton skeleton(family);
  const bench::Turns<5> t = bench::InTurn<5>(state, {
      [&] { family.Run(mine, pool); },
      [&] { reference.Run(); },
      [&] { other.Run(baseline, pool); },
      [&] { skeleton.Run<true>(pool); },
      [&] { skeleton.Run<false>(pool); },
  });
  const double ns = t.Median(0);
  state.counters["Mdraws_per_s"] = family.Commands() / ns * 1e3;
  state.counters["Minstances_per_s"] = kInstances / ns * 1e3;
  state.counters["draws"] = family.Commands();
  bench::ReportRatio(state, "ratio_to_sort_grouping", t.Speed(0, 1));
  if (variant == 1) bench::ReportRatio(state, "ratio_to_sse2", t.Speed(0, 2));
  const double atomics = std::max(0.0, t.Median(3) - t.Median(4));
  state.counters["atomics_percent"] = 100 * atomics / ns;
}
BENCHMARK(BM_DrawCommands)
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->ArgNames({"variant", "workers"})
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

}  // namespace
