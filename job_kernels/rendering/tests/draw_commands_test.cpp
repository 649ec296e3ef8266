// The draw-command jobs of a view run as the player runs them (counting and emitting on 8 workers
// over random splits, the layout in between), against a model of each batch's configurations
// written here from the rules: the entries and statistics, the layout over the batch ranges, and
// the draw output reconstructed as a multiset of (batch, command bits, instance value), direct
// and indirect, with several views sharing the indirect reservation.
#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <tuple>

#include "draw_scene.h"
#include "rendering_fixture.h"

namespace rendertest {
namespace {

// Random instances and batches. Visibility bytes take any value, including bits above the
// view's split and appended bits.
Scene RandomScene(uint32_t seed, int32_t positions, int32_t batchCount, int32_t rangeCount) {
  std::mt19937 rng(seed);
  Scene sc;
  sc.splitCount = 1 + rng() % 4;
  sc.fadeBit = rng() & 1;
  sc.wordBit = rng() & 1;
  sc.dense.resize(positions);
  std::iota(sc.dense.begin(), sc.dense.end(), 0);
  std::shuffle(sc.dense.begin(), sc.dense.end(), rng);
  for (int32_t w = 0; w < (positions + 63) / 64; ++w) sc.mirrored.push_back((uint64_t{rng()} << 32) | rng());
  const int32_t splitBits = static_cast<int32_t>(sc.splitCount) + sc.Appended();
  for (int32_t p = 0; p < positions; ++p) {
    const uint32_t r = rng() % 16;
    // Few distinct configurations, some culled, some with stray high bits.
    sc.visibility.push_back(r < 3 ? 0 : (r == 15 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(1 + rng() % ((1u << splitBits) - 1))));
    const uint32_t level = rng() % 4;
    sc.meshLod.push_back(static_cast<uint8_t>(rng() % 3 == 0 ? level | 0x40 | (rng() & 0x80) : level));
    sc.crossFade.push_back(rng() % 2 ? 255 : static_cast<uint8_t>(rng()));
  }
  for (int32_t p = 0; p < positions; ++p)
    for (int a = 0; a < 6; ++a) sc.bounds.push_back(static_cast<float>(1000 * p + a));
  for (int32_t k = 0; k < 20; ++k) sc.values.Put(k, 500 + k, true);
  for (int32_t r = 0; r < rangeCount; ++r) {
    BatchRange range{};
    range.key.byte0 = static_cast<uint8_t>(r);
    range.key.word4 = 40 + r;
    range.key.word8 = rng() % 4;
    range.key.word12 = 0x300 + r;
    range.key.byte16 = static_cast<uint8_t>(rng() % 4);
    range.key.word20 = 60 + r;
    range.key.indirectAllowed = rng() % 2;
    sc.ranges.push_back(range);
  }
  std::vector<std::vector<int32_t>> byRange(rangeCount);
  for (int32_t b = 0; b < batchCount; ++b) {
    const int32_t r = static_cast<int32_t>(rng() % rangeCount);
    byRange[r].push_back(b);
    DrawBatch batch{};
    batch.key0 = 10000 + b;  // names the batch in the output
    batch.key4 = 0x12340000u | b;
    const int32_t levels[] = {-1, 0, 1, 2, 3};
    batch.lodLevel = levels[rng() % 5];
    batch.key12 = 0x7000 + b;
    batch.flags = (rng() % 2 ? 0x10 : 0) | (rng() % 2 ? 8 : 0) | (rng() % 2 ? 0x100 : 0);
    batch.lookupKey = static_cast<int32_t>(rng() % 30);  // 20 and above are not in the map
    batch.range = sc.ranges[r].key;
    batch.key56 = 0xABCD0000u | (b * 3);
    batch.instanceCount = static_cast<int32_t>(rng() % 40);
    batch.topology = rng() % 6;
    batch.indexCount = rng() % 50;
    batch.word72 = 72 + b;
    batch.word76 = 76 + b;
    sc.batches.push_back(batch);
  }
  for (int32_t r = 0; r < rangeCount; ++r) {
    sc.ranges[r].batchCount = static_cast<int32_t>(byRange[r].size());
    sc.batchOrder.insert(sc.batchOrder.end(), byRange[r].begin(), byRange[r].end());
  }
  for (int32_t b : sc.batchOrder)
    for (int32_t k = 0; k < sc.batches[b].instanceCount; ++k)
      sc.instanceList.push_back(static_cast<int32_t>(rng() % positions));
  sc.Finish();
  return sc;
}

// ---------------------------------------------------------------- the model

struct Pick {
  int32_t p;
  bool own;  // drawn at its own level, else as the other side of a fade
};

// Every batch's selected instances by configuration, in entry order.
std::map<uint32_t, std::vector<Pick>> ModelBatch(const Scene& sc, const DrawBatch& b) {
  std::map<uint32_t, std::vector<Pick>> out;
  for (int32_t e = b.firstEntry; e < b.firstEntry + b.instanceCount; ++e) {
    const int32_t p = sc.instanceList[e];
    if (sc.visibility[p] == 0) continue;
    const int32_t m = sc.meshLod[p];
    bool own = true;
    if (b.lodLevel >= 0 && (m & 0x3F) != b.lodLevel) {
      const bool otherSide = (b.flags & 0x10) && m >= 0x40 && (m >> 6) + (m & 0x3F) - 2 == b.lodLevel;
      if (!otherSide) continue;
      own = false;
    }
    out[sc.Configuration(p)].push_back({p, own});
  }
  return out;
}

int32_t ModelValue(const Scene& sc, const Pick& k) {
  uint32_t v = static_cast<uint32_t>((k.p >> 1) + sc.typeBase[k.p & 1]);
  const int32_t c = sc.crossFade[k.p];
  if (c != 255) v |= static_cast<uint32_t>(k.own ? c - 127 : 127 - c) << 24;
  return static_cast<int32_t>(v);
}

uint32_t ModelFlags(const Scene& sc, const DrawBatch& b, uint32_t cfg) {
  uint32_t f = (b.flags & ~0x10u) | (cfg & 1);
  if (sc.fadeBit && ((cfg >> 1) & 1)) f |= 0x10;
  if (sc.wordBit && ((cfg >> (1 + sc.fadeBit)) & 1) && (b.range.word8 == 1 || b.range.word8 == 2)) f |= 2;
  return f;
}

uint16_t ModelSplits(const Scene& sc, uint32_t cfg) { return static_cast<uint16_t>(cfg >> (1 + sc.Appended())); }

int32_t ModelPrimitives(const DrawBatch& b) {
  const uint32_t f = b.indexCount;
  switch (b.topology) {
    case 0: return f / 3;
    case 2: return f / 4 * 2;
    case 3: return f / 2;
    case 4: return f < 2 ? 0 : f - 1;
    case 5: return f;
    default: return 0;
  }
}

void RunView(const Scene& sc, View& v, SharedIndirect& shared, const host::RunOptions& options) {
  ViewRecords r = LayRecords(sc, v, shared);
  const int32_t batches = static_cast<int32_t>(sc.batches.size());
  RenderingTest::Parallel(JobId::CountVisibleInstancesJob, r.count.bytes, batches, options);
  RenderingTest::Single(JobId::AllocateCullingOutputJob, r.allocate.bytes);
  RenderingTest::Parallel(JobId::EmitDrawCommandsJob, r.emit.bytes, batches, options);
}

// ---------------------------------------------------------------- checks against the model

// (batch, command flags, split mask, instance value) of every drawn instance.
using Drawn = std::tuple<uint32_t, uint32_t, uint16_t, int32_t>;

void CheckCounting(const Scene& sc, const View& v) {
  int32_t total = 0;
  std::vector<int32_t> entryCounts(3 * 16, 0);
  std::vector<bool> taken(v.entryConfig.size(), false);
  for (size_t b = 0; b < sc.batches.size(); ++b) {
    const DrawBatch& batch = sc.batches[b];
    const auto model = ModelBatch(sc, batch);
    SCOPED_TRACE("batch " + std::to_string(b));
    ASSERT_EQ(v.entryCountOut[b], static_cast<int32_t>(model.size()));
    if (model.empty()) {
      EXPECT_EQ(v.firstEntryOut[b], 0);
      continue;
    }
    total += static_cast<int32_t>(model.size());
    int32_t e = v.firstEntryOut[b];
    for (const auto& [cfg, picks] : model) {  // ascending configurations
      ASSERT_GE(e, View::kEntryStart);
      EXPECT_FALSE(taken[e]);
      taken[e] = true;
      EXPECT_EQ(static_cast<uint32_t>(v.entryConfig[e]), cfg);
      EXPECT_EQ(v.entryInstances[e], static_cast<int32_t>(picks.size()));
      const uint16_t splits = ModelSplits(sc, cfg);
      for (uint32_t z = 0; z < sc.splitCount; ++z) {
        if (!((splits >> z) & 1)) continue;
        int32_t* slot = &entryCounts[3 * (v.statisticsSlot + z)];
        slot[0] += static_cast<int32_t>(picks.size());
        slot[1] += ModelPrimitives(batch) * static_cast<int32_t>(picks.size());
        slot[2] += 1;
      }
      ++e;
    }
  }
  EXPECT_EQ(v.entryCounter, View::kEntryStart + total);
  EXPECT_EQ(v.statistics, entryCounts);
}

// The layout over the ranges, then every command and drawn instance against the model.
void CheckOutput(const Scene& sc, const View& v, const SharedIndirect& shared, bool wholeViewDirect) {
  // Ranges in list order, each with its batches' commands in batch order.
  int32_t commands[2] = {0, 0}, instances[2] = {0, 0}, drawRange = 0;
  for (const BatchRange& r : sc.ranges) {
    if (r.batchCount <= 0) continue;
    const int kind = (!wholeViewDirect && r.key.indirectAllowed) ? 1 : 0;
    const int32_t start = commands[kind];
    for (int32_t q = r.firstBatch; q < r.firstBatch + r.batchCount; ++q) {
      const int32_t b = sc.batchOrder[q];
      EXPECT_EQ(v.firstCommand[b], commands[kind]);
      for (int32_t e = v.firstEntryOut[b]; e < v.firstEntryOut[b] + v.entryCountOut[b]; ++e) {
        EXPECT_EQ(v.visibleOffset[e], instances[kind]);
        instances[kind] += v.entryInstances[e];
      }
      commands[kind] += v.entryCountOut[b];
    }
    if (commands[kind] == start) continue;  // no range for batches without entries
    const OutputDrawRange& d = v.drawRanges[drawRange++];
    EXPECT_EQ(d.indirect, kind);
    EXPECT_EQ(d.first, start);
    EXPECT_EQ(d.count, commands[kind] - start);
    EXPECT_EQ(d.word4, r.key.word4);
    EXPECT_EQ(d.word20, r.key.word20);
    EXPECT_EQ(d.byte0, r.key.byte0);
    EXPECT_EQ(d.kind, kind ? 0x1C : 0x1D);
    EXPECT_EQ(d.word8Low, static_cast<uint8_t>(r.key.word8));
    EXPECT_EQ(d.word12Low, static_cast<uint8_t>(r.key.word12));
    EXPECT_EQ(d.one, 1);
    EXPECT_EQ(d.byte16Bit0, r.key.byte16 & 1);
    EXPECT_EQ(d.zero12, 0);
  }
  EXPECT_EQ(v.output.drawRangeCount, drawRange);
  if (commands[0] > 0) {
    EXPECT_EQ(v.output.drawCommandCount, commands[0]);
    EXPECT_EQ(v.output.visibleInstanceCount, instances[0]);
  }
  if (commands[1] > 0) {
    EXPECT_EQ(v.output.indirectCommandCount, commands[1]);
  }

  const int32_t base = v.output.drawCommandCount;
  std::multiset<Drawn> want, got;
  for (size_t b = 0; b < sc.batches.size(); ++b) {
    const DrawBatch& batch = sc.batches[b];
    const auto model = ModelBatch(sc, batch);
    if (model.empty()) continue;
    const bool indirect = !wholeViewDirect && batch.range.indirectAllowed;
    const int32_t mapValue = batch.lookupKey < 20 ? 500 + batch.lookupKey : 0;
    int32_t x = v.firstCommand[b];
    for (const auto& [cfg, picks] : model) {
      for (const Pick& k : picks) want.insert({batch.key0, ModelFlags(sc, batch, cfg), ModelSplits(sc, cfg), ModelValue(sc, k)});
      const int32_t sortOffset = (batch.flags & 8) ? 3 * (x + (indirect ? base : 0)) : 0;
      if (!indirect) {
        const DrawCommand& c = static_cast<const DrawCommand*>(v.output.drawCommands)[x];
        EXPECT_EQ(c.key0, batch.key0);
        EXPECT_EQ(c.flags, ModelFlags(sc, batch, cfg));
        EXPECT_EQ(c.splitMask, ModelSplits(sc, cfg));
        EXPECT_EQ(c.value, mapValue);
        EXPECT_EQ(c.key12, batch.key12);
        EXPECT_EQ(c.key56, static_cast<uint16_t>(batch.key56));
        EXPECT_EQ(c.sortOffset, sortOffset);
        EXPECT_EQ(c.keyAndLevel, (batch.key4 & 0xFFFF) | (static_cast<uint32_t>(batch.lodLevel) << 16));
        EXPECT_EQ(c.visibleCount, static_cast<int32_t>(picks.size()));
      } else {
        const IndirectCommand& c = static_cast<const IndirectCommand*>(v.output.indirectCommands)[x];
        EXPECT_EQ(c.key0, batch.key0);
        EXPECT_EQ(c.flags, ModelFlags(sc, batch, cfg));
        EXPECT_EQ(c.splitMask, ModelSplits(sc, cfg));
        EXPECT_EQ(c.value, mapValue);
        EXPECT_EQ(c.sortOffset, sortOffset);
        EXPECT_EQ(c.topology, batch.topology);
        EXPECT_EQ(c.pair0, v.pair[0]);
        EXPECT_EQ(c.pair1, v.pair[1]);
        EXPECT_EQ(c.zero36[0] | c.zero36[1], 0u);
        EXPECT_EQ(c.argsOffset, 20 * (x + v.allocation.commandBase));
        const IndirectArgs& a = shared.args[x + v.allocation.commandBase];
        EXPECT_EQ(a.indexCount, batch.indexCount);
        EXPECT_EQ(a.word76, batch.word76);
        EXPECT_EQ(a.word72, batch.word72);
        EXPECT_EQ(a.firstInstance, c.visibleOffset);
        EXPECT_EQ(a.countAndTopology, static_cast<uint32_t>(picks.size()) << 3 | batch.topology);
      }
      ++x;
    }
    if (batch.flags & 8) {
      // The batch's first command: the centre of its last drawn instance in entry order.
      int32_t last = 0;
      for (int32_t e = batch.firstEntry; e < batch.firstEntry + batch.instanceCount; ++e)
        for (const auto& entry : model)
          for (const Pick& k : entry.second)
            if (k.p == sc.instanceList[e]) last = k.p;
      const float* s = v.output.sortPositions + 3 * (v.firstCommand[b] + (indirect ? base : 0));
      EXPECT_EQ(std::vector<float>(s, s + 3), std::vector<float>(&sc.bounds[6 * sc.dense[last]], &sc.bounds[6 * sc.dense[last]] + 3))
          << "batch " << b;
    }
  }
  // What the output holds, read from its commands alone.
  for (int32_t x = 0; x < commands[0]; ++x) {
    const DrawCommand& c = static_cast<const DrawCommand*>(v.output.drawCommands)[x];
    for (int32_t q = 0; q < c.visibleCount; ++q)
      got.insert({c.key0, c.flags, c.splitMask, v.output.visibleInstances[c.visibleOffset + q]});
  }
  for (int32_t x = 0; x < commands[1]; ++x) {
    const IndirectCommand& c = static_cast<const IndirectCommand*>(v.output.indirectCommands)[x];
    const IndirectArgs& a = shared.args[c.argsOffset / 20];
    for (uint32_t q = 0; q < a.countAndTopology >> 3; ++q) {
      const IndirectInstance& i = shared.instances[c.visibleOffset + q];
      EXPECT_EQ(i.commandAndSplits >> 8, static_cast<uint32_t>(x));
      // The visibility byte without its appended bits: the command's split mask, stray bits kept.
      EXPECT_EQ(i.commandAndSplits & 0xFF, c.splitMask);
      got.insert({c.key0, c.flags, c.splitMask, i.value});
    }
  }
  EXPECT_EQ(got, want);
}

class DrawCommandsTest : public RenderingTest {};

host::RunOptions EightWorkers(uint32_t seed) {
  host::RunOptions o;
  o.workers = 8;
  o.policy = host::RangePolicy::RandomSplits;
  o.seed = seed;
  return o;
}

TEST_F(DrawCommandsTest, RandomViewsMatchTheModelOfConfigurations) {
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " " + variant->name);
      const Scene sc = RandomScene(seed, 400, 60, 7);
      SharedIndirect shared;
      View v;
      RunView(sc, v, shared, seed % 3 == 0 ? host::RunOptions{} : EightWorkers(seed));
      CheckCounting(sc, v);
      CheckOutput(sc, v, shared, false);
      EXPECT_EQ(v.allocation.instanceBase, 0);
      EXPECT_EQ(shared.counters[1], v.allocation.commandCount);
      EXPECT_EQ(shared.counters[0], v.allocation.instanceCount);
      // The output arrays: plain allocations of index 3 with 4-byte alignment.
      for (const host::AllocationRecord& a : JobHost::Instance().Allocations()) {
        EXPECT_FALSE(a.tracked);
        EXPECT_EQ(a.alignment, 4);
        EXPECT_EQ(a.allocator, 3);
      }
      JobHost::Instance().Reset();
    }
  }
}

// Views of one frame share the indirect reservation: a view that no longer fits is drawn wholly
// direct, its allocation zeroed, and its failed amounts stay in the shared counters.
TEST_F(DrawCommandsTest, ViewsShareTheIndirectReservation) {
  for (const auto* variant : Variants()) {
    Use(*variant);
    SCOPED_TRACE(variant->name);
    Scene sc = RandomScene(21, 300, 40, 5);
    for (BatchRange& r : sc.ranges) r.key.indirectAllowed = 1;
    for (DrawBatch& b : sc.batches) b.range.indirectAllowed = 1;
    SharedIndirect shared;
    View first;
    RunView(sc, first, shared, EightWorkers(3));
    const Allocation a = first.allocation;
    ASSERT_GT(a.commandCount, 0);
    EXPECT_EQ(a.commandBase, 0);
    CheckOutput(sc, first, shared, false);

    // The second view fits behind the first: its entries follow the first's in the shared arrays.
    View second;
    RunView(sc, second, shared, EightWorkers(4));
    EXPECT_EQ(second.allocation, (Allocation{a.commandCount, a.commandCount, a.instanceCount, a.instanceCount}));
    CheckOutput(sc, second, shared, false);
    CheckOutput(sc, first, shared, false);  // untouched by the second view

    // The third no longer fits the command capacity.
    shared.commandCapacity = 3 * a.commandCount - 1;
    View third;
    RunView(sc, third, shared, EightWorkers(5));
    EXPECT_EQ(third.allocation, (Allocation{0, 0, 0, 0}));
    EXPECT_EQ(shared.counters[1], 3 * a.commandCount);
    EXPECT_EQ(shared.counters[0], 3 * a.instanceCount);
    EXPECT_EQ(third.output.indirectCommandCount, 0);
    CheckOutput(sc, third, shared, true);

    // No indirect capacity at all: every range direct, the allocation and counters untouched.
    const int32_t counters[2] = {shared.counters[0], shared.counters[1]};
    shared.instanceCapacity = 0;
    View fourth;
    fourth.indirectEnabled = false;
    RunView(sc, fourth, shared, EightWorkers(6));
    EXPECT_EQ(fourth.allocation, (Allocation{-5, -5, -5, -5}));
    EXPECT_EQ(shared.counters[0], counters[0]);
    EXPECT_EQ(shared.counters[1], counters[1]);
    CheckOutput(sc, fourth, shared, true);
  }
}

struct Instance {
  uint8_t visibility, meshLod, crossFade;
  bool mirrored;
};

// One range of one batch over the given instances, at positions (and dense indices) 0, 1, ...
Scene OneBatch(uint32_t splitCount, bool fadeBit, const std::vector<Instance>& instances, DrawBatch batch) {
  Scene sc;
  sc.splitCount = splitCount;
  sc.fadeBit = fadeBit;
  sc.wordBit = false;
  sc.mirrored.assign(1, 0);
  const int32_t n = static_cast<int32_t>(instances.size());
  for (int32_t p = 0; p < n; ++p) {
    const Instance& in = instances[p];
    sc.dense.push_back(p);
    sc.visibility.push_back(in.visibility);
    sc.meshLod.push_back(in.meshLod);
    sc.crossFade.push_back(in.crossFade);
    if (in.mirrored) sc.mirrored[0] |= uint64_t{1} << p;
    for (int a = 0; a < 6; ++a) sc.bounds.push_back(static_cast<float>(p));
    sc.instanceList.push_back(p);
  }
  sc.ranges.push_back(BatchRange{});
  sc.ranges[0].batchCount = 1;
  batch.instanceCount = n;
  sc.batches.push_back(batch);
  sc.batchOrder = {0};
  sc.Finish();
  return sc;
}

// One batch of chosen instances per case: its entries and the fade byte of each drawn value.
TEST_F(DrawCommandsTest, NamedCases) {
  struct Case {
    const char* what;
    int32_t lodLevel;
    uint32_t flags;
    std::vector<Instance> instances;
    std::vector<std::pair<uint32_t, int32_t>> entries;  // configuration, instance count
    std::vector<uint32_t> topFade;                      // top byte of each drawn value, in entry order
  } cases[] = {
      {"all culled", -1, 0, {{0, 0, 255, false}, {0, 0, 255, true}}, {}, {}},
      {"one configuration", -1, 0, {{4, 0, 255, false}, {4, 0, 255, false}}, {{8, 2}}, {0, 0}},
      {"mirrored apart", -1, 0, {{4, 0, 255, true}, {4, 0, 255, false}}, {{8, 1}, {9, 1}}, {0, 0}},
      {"own level fades towards it", 1, 0, {{4, 1, 200, false}}, {{8, 1}}, {73}},
      {"other side fades away", 2, 0x10, {{4, 0x43, 200, false}}, {{8, 1}}, {0xB7}},
      {"level 1 rising to 2", 2, 0x10, {{4, 0xC1, 255, false}}, {{8, 1}}, {0}},
      {"another level", 2, 0x10, {{4, 0x03, 255, false}}, {}, {}},
      {"no fades drawn", 2, 0, {{4, 0x43, 255, false}}, {}, {}},
  };
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + variant->name);
      DrawBatch b{};
      b.lodLevel = c.lodLevel;
      b.flags = c.flags;
      b.lookupKey = 99;
      const Scene sc = OneBatch(2, false, c.instances, b);
      SharedIndirect shared;
      View v;
      RunView(sc, v, shared, {});
      CheckCounting(sc, v);
      CheckOutput(sc, v, shared, false);
      ASSERT_EQ(v.entryCountOut[0], static_cast<int32_t>(c.entries.size()));
      for (size_t k = 0; k < c.entries.size(); ++k) {
        EXPECT_EQ(static_cast<uint32_t>(v.entryConfig[v.firstEntryOut[0] + k]), c.entries[k].first);
        EXPECT_EQ(v.entryInstances[v.firstEntryOut[0] + k], c.entries[k].second);
      }
      EXPECT_EQ(v.output.drawRangeCount, c.entries.empty() ? 0 : 1);
      for (size_t k = 0; k < c.topFade.size(); ++k)
        EXPECT_EQ(static_cast<uint32_t>(v.output.visibleInstances[k]) >> 24, c.topFade[k]);
    }
  }
}

TEST_F(DrawCommandsTest, PrimitivesPerInstanceByTopology) {
  struct Case {
    uint32_t topology, indexCount;
    int32_t primitives;
  } cases[] = {{4, 1, 0}, {4, 2, 1}, {0, 7, 2}, {2, 9, 4}, {3, 5, 2}, {5, 6, 6}, {1, 9, 0}, {7, 9, 0}};
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.topology) + "/" + std::to_string(c.indexCount) + " " + variant->name);
      DrawBatch b{};
      b.lodLevel = -1;
      b.topology = c.topology;
      b.indexCount = c.indexCount;
      // Three instances in splits 0 and 2 (visibility 0b1010: split bits 0b101, fade bit 0).
      const Scene sc = OneBatch(3, true, std::vector<Instance>(3, {0b1010, 0, 255, false}), b);
      SharedIndirect shared;
      View v;
      v.statisticsSlot = 1;
      RunView(sc, v, shared, {});
      const std::vector<int32_t>& s = v.statistics;
      EXPECT_EQ(std::vector<int32_t>(s.begin() + 3, s.begin() + 12),
                (std::vector<int32_t>{3, 3 * c.primitives, 1, 0, 0, 0, 3, 3 * c.primitives, 1}));
    }
  }
}

// An instance whose configuration changed after the counting has no command of its batch: it is
// left out rather than written over another command's instances.
TEST_F(DrawCommandsTest, AConfigurationWithoutACommandIsNotWritten) {
  for (const auto* variant : Variants()) {
    Use(*variant);
    SCOPED_TRACE(variant->name);
    DrawBatch b{};
    b.lodLevel = -1;
    Scene sc = OneBatch(3, false, {{2, 0, 255, false}, {4, 0, 255, false}, {4, 0, 255, false}, {2, 0, 255, false}}, b);
    SharedIndirect shared;
    View v;
    ViewRecords r = LayRecords(sc, v, shared);
    Parallel(JobId::CountVisibleInstancesJob, r.count.bytes, 1);
    sc.visibility[2] = 6;  // a configuration the batch has no entry for
    Single(JobId::AllocateCullingOutputJob, r.allocate.bytes);
    Parallel(JobId::EmitDrawCommandsJob, r.emit.bytes, 1);
    ASSERT_EQ(v.output.drawCommandCount, 2);
    ASSERT_EQ(v.output.visibleInstanceCount, 4);
    const int32_t* out = v.output.visibleInstances;
    // Configuration 4 (positions 0 and 3) first, then 8 (position 1, and the slot position 2
    // would have taken, untouched).
    EXPECT_EQ(out[0], 0 + sc.typeBase[0]);
    EXPECT_EQ(out[1], 1 + sc.typeBase[1]);
    EXPECT_EQ(out[2], 0 + sc.typeBase[1]);
    EXPECT_EQ(static_cast<uint32_t>(out[3]), 0xCDCDCDCDu);
  }
}

}  // namespace
}  // namespace rendertest
