// One view's draw batches and instances as the player lays them out, the draw output records the
// draw-command jobs write, and the three jobs' records for a view: shared by the draw-command
// tests and their benchmark.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <tuple>
#include <vector>

#include "job_kernels/rendering/tests/player_records.h"

namespace rendertest {

// ---------------------------------------------------------------- the records, as laid out

struct RangeKey {
  // The digits in these names are byte offsets within the key, with the padding spelled out to
  // keep them visible.
  uint8_t byte0, pad0[3];
  uint32_t word4, word8, word12;
  uint8_t byte16, pad1[3];
  uint32_t word20;
  uint8_t indirectAllowed, pad2[3];
};
struct DrawBatch {
  uint32_t key0, key4;
  // A negative level draws the batch's instances whatever level their mesh LOD byte holds.
  int32_t lodLevel;
  uint32_t key12, flags, key20;
  int32_t lookupKey;
  RangeKey range;
  uint32_t key56;
  // The batch owns instanceList[firstEntry] up to firstEntry + instanceCount; Scene::Finish fills
  // in firstEntry.
  int32_t instanceCount, firstEntry;
  uint32_t topology, word72, word76, indexCount;
};
struct BatchRange {
  RangeKey key;
  // firstBatch indexes Scene::batchOrder, not the batches themselves, so a range's batches need
  // not be adjacent in the batch list.
  int32_t batchCount, firstBatch;
};
struct CullingOutput {
  void* drawCommands;
  void* indirectCommands;
  uint64_t host16[2];
  int32_t* visibleInstances;
  void* drawRanges;
  float* sortPositions;
  uint64_t host56;
  int32_t drawCommandCount, indirectCommandCount;
  uint64_t host72;
  int32_t visibleInstanceCount, drawRangeCount;
  uint64_t host88;
};
struct OutputDrawRange {
  // indirect selects which command array first and count refer to: 0 for drawCommands, 1 for
  // indirectCommands.
  int32_t indirect, first, count, zero12;
  // These two, like the Low fields below, are named after the RangeKey fields they come from, not
  // after their offsets here.
  uint32_t word4, word20;
  uint8_t zero24[8];
  uint8_t byte0, kind, word8Low, word12Low, one, byte16Bit0, zero38[2];
};
struct DrawCommand {
  uint32_t flags;
  int32_t value;
  uint32_t key12;
  uint16_t splitMask, key56;
  // sortOffset counts floats, three per command, and is 0 unless the batch has flag 8. Indirect
  // commands sort behind the direct ones: with 10 direct commands, indirect command 2 gets 3 * (2
  // + 10) = 36.
  int32_t sortOffset, visibleOffset, visibleCount;
  // keyAndLevel joins the low half of key4 with the level in the high half: key4 0x12340005 at
  // level 2 gives 0x00020005.
  uint32_t key0, keyAndLevel;
};
struct IndirectCommand {
  uint32_t flags;
  int32_t value;
  uint32_t key12;
  uint16_t splitMask, key56;
  int32_t sortOffset, visibleOffset;
  uint32_t key0, topology, pair0, zero36[2], pair1;
  // A byte offset into the shared args, 20 per element, counted from the view's commandBase:
  // command 2 of a view based at 7 has 180.
  int32_t argsOffset;
};
struct IndirectArgs {
  uint32_t indexCount, word76, word72;
  int32_t firstInstance;
  // The instance count sits above three topology bits: 5 instances of topology 4 give 5 << 3 | 4 =
  // 44.
  uint32_t countAndTopology;
};
struct IndirectInstance {
  // The command's index within its own view is shifted left by 8 over the split byte, so command 5
  // in splits 0b101 gives 0x505.
  uint32_t commandAndSplits;
  int32_t value;
};
struct Allocation {
  int32_t commandBase, commandCount, instanceBase, instanceCount;
  bool operator==(const Allocation& o) const {
    return std::tie(commandBase, commandCount, instanceBase, instanceCount) ==
           std::tie(o.commandBase, o.commandCount, o.instanceBase, o.instanceCount);
  }
};
// The records cross into the jobs as raw memory, so a changed size or offset would make both sides
// read different fields.
static_assert(sizeof(RangeKey) == 28 && sizeof(DrawBatch) == 84 && sizeof(BatchRange) == 36);
static_assert(sizeof(CullingOutput) == 96 && offsetof(CullingOutput, drawCommandCount) == 64 &&
              offsetof(CullingOutput, visibleInstanceCount) == 80);
static_assert(sizeof(OutputDrawRange) == 40 && sizeof(DrawCommand) == 36 && sizeof(IndirectCommand) == 52);
static_assert(sizeof(IndirectArgs) == 20 && sizeof(IndirectInstance) == 8 && sizeof(Allocation) == 16);

// ---------------------------------------------------------------- a scene: instances and batches

struct Scene {
  uint32_t splitCount = 2;
  bool fadeBit = true, wordBit = true;
  // Maps a position to the index used for mirrored and bounds; visibility, meshLod and crossFade
  // are indexed by position directly.
  std::vector<int32_t> dense;  // per handle position
  std::vector<uint64_t> mirrored;
  // A visibility byte holds the appended bits lowest and the splits above them. In meshLod the low
  // six bits are the level and the top two describe a fade; a crossFade of 255 means none.
  std::vector<uint8_t> visibility, meshLod, crossFade;
  std::vector<float> bounds;  // 6 per dense index
  std::vector<DrawBatch> batches;
  std::vector<BatchRange> ranges;
  std::vector<int32_t> batchOrder, instanceList;
  // The low bit of a position picks the base and the rest is added to it: position 3 becomes 70000
  // + 1.
  int32_t typeBase[2] = {1000, 70000};
  TestMap values{64, 64};

  int32_t Appended() const { return fadeBit + wordBit; }
  bool Mirrored(int32_t p) const { return (mirrored[dense[p] >> 6] >> (dense[p] & 63)) & 1; }
  // Bit 0 is the mirroring, then the appended bits, then the splits. The largest result is 511,
  // which fits the int16_t entries of View::entryConfig.
  uint32_t Configuration(int32_t p) const { return (uint32_t{visibility[p]} << 1) | Mirrored(p); }

  // Lays the batch list out as the bucketing job leaves it: batches grouped by range, each
  // batch's instances one slice of the instance list in that order.
  void Finish() {
    int32_t firstBatch = 0;
    // Needs each batchCount set beforehand: counts 2, 0, 3 give first batches 0, 2, 2.
    for (BatchRange& r : ranges) r.firstBatch = firstBatch, firstBatch += r.batchCount;
    int32_t entry = 0;
    // Walks batchOrder rather than the batch list because instanceList must be filled in that same
    // order.
    for (int32_t b : batchOrder) batches[b].firstEntry = entry, entry += batches[b].instanceCount;
  }
};

// ---------------------------------------------------------------- one view through the jobs

// The indirect buffers and counters that all views of a frame share.
struct SharedIndirect {
  // Amounts that did not fit stay added here, so these can exceed what the views were actually
  // granted.
  int32_t counters[2] = {0, 0};  // instances, commands
  int32_t instanceCapacity = 1 << 20, commandCapacity = 1 << 20;
  std::vector<IndirectArgs> args = std::vector<IndirectArgs>(1 << 14);
  std::vector<IndirectInstance> instances = std::vector<IndirectInstance>(1 << 15);
};

struct View {
  static constexpr int32_t kEntryStart = 3;  // the host's starting count
  // First of splitCount consecutive slots, each holding instances, primitives and commands; slot
  // plus splitCount must stay within 16.
  int32_t statisticsSlot = 2;
  bool indirectEnabled = true;
  // LayRecords resets neither this counter nor the statistics and allocation, so each run needs a
  // fresh View.
  int32_t entryCounter = kEntryStart;
  // The first two and firstCommand have one element per batch; entryInstances and visibleOffset
  // have one per entry, like entryConfig.
  std::vector<int32_t> firstEntryOut, entryCountOut, entryInstances, firstCommand, visibleOffset;
  std::vector<int16_t> entryConfig;
  std::vector<int32_t> statistics = std::vector<int32_t>(3 * 16, 0);
  std::vector<OutputDrawRange> drawRanges;
  ListRecord batchList{}, rangeList{};
  CullingOutput output{};
  // A value the layout would not produce, so a test can tell an untouched allocation from one that
  // was zeroed.
  Allocation allocation{-5, -5, -5, -5};
  uint32_t pair[2] = {0xB0FF0001u, 0xB0FF0002u};
};

struct ViewRecords {
  // These hold raw pointers into the scene, view and shared buffers, which must outlive the runs
  // without their vectors being resized.
  JobRecord count, allocate, emit;
};

// The three jobs' records for one view, its arrays sized for the scene and poisoned.
inline ViewRecords LayRecords(const Scene& sc, View& v, SharedIndirect& shared) {
  const size_t batches = sc.batches.size();
  // Each entry has at least one instance, so the instance count bounds the entries even if every
  // instance has its own configuration.
  const size_t entries = View::kEntryStart + sc.instanceList.size();
  v.firstEntryOut.assign(batches, -9);
  v.entryCountOut.assign(batches, -9);
  v.firstCommand.assign(batches, -9);
  v.entryConfig.assign(entries, -9);
  v.entryInstances.assign(entries, -9);
  v.visibleOffset.assign(entries, -9);
  v.drawRanges.assign(sc.ranges.size() + 1, OutputDrawRange{});
  // Fields expected to be zero or one start out as neither, so a write the job skips shows up in
  // the checks.
  std::memset(v.drawRanges.data(), 0xCD, v.drawRanges.size() * sizeof(OutputDrawRange));
  v.output.drawRanges = v.drawRanges.data();
  v.output.drawRangeCount = -9;
  v.batchList.items = const_cast<DrawBatch*>(sc.batches.data());
  v.batchList.length = static_cast<int32_t>(sc.batches.size());
  v.rangeList.items = const_cast<BatchRange*>(sc.ranges.data());
  v.rangeList.length = static_cast<int32_t>(sc.ranges.size());

  JobRecord count;
  count.Set(0, sc.splitCount).Set<uint8_t>(4, sc.fadeBit).Set<uint8_t>(5, sc.wordBit).Set(8, &v.batchList);
  count.Set(16, sc.instanceList.data()).Set(32, sc.dense.data()).Set(88, sc.mirrored.data());
  count.Set(264, sc.visibility.data()).Set(280, sc.meshLod.data()).Set(296, v.firstEntryOut.data());
  count.Set(312, v.entryCountOut.data()).Set(328, &v.entryCounter).Set(344, v.entryConfig.data());
  count.Set(360, v.entryInstances.data()).Set(376, v.statisticsSlot).Set(384, v.statistics.data());
  JobRecord allocate;
  allocate.Set(0, &v.rangeList).Set(8, sc.batchOrder.data()).Set(24, v.firstEntryOut.data());
  allocate.Set(40, v.entryCountOut.data()).Set(56, v.entryInstances.data()).Set(72, v.firstCommand.data());
  allocate.Set(88, v.visibleOffset.data()).Set(104, &v.output).Set(120, shared.instanceCapacity);
  // The counters go in by address, which lets successive views reserve behind one another.
  allocate.Set(124, shared.commandCapacity).Set(128, &v.allocation).Set(144, shared.counters);
  JobRecord emit;
  emit.Set(0, sc.splitCount).Set<uint8_t>(4, sc.fadeBit).Set<uint8_t>(5, sc.wordBit).Set(8, &sc.values.record);
  emit.Set(24, sc.typeBase).Set(40, &v.batchList).Set(48, sc.instanceList.data()).Set(64, sc.dense.data());
  emit.Set(120, sc.mirrored.data()).Set(144, sc.bounds.data()).Set(296, sc.visibility.data());
  emit.Set(312, sc.meshLod.data()).Set(328, sc.crossFade.data()).Set(344, v.firstEntryOut.data());
  emit.Set(360, v.entryCountOut.data()).Set(376, v.firstCommand.data()).Set(392, v.entryConfig.data());
  emit.Set(408, v.visibleOffset.data()).Set(424, v.entryInstances.data()).Set(440, &v.output);
  // The allocate record has no such switch, so a view without indirect drawing also needs an
  // instanceCapacity of 0.
  emit.Set<int32_t>(460, v.indirectEnabled ? 1 : 0).Set(464, v.pair[0]).Set(468, v.pair[1]);
  emit.Set(472, &v.allocation).Set(488, shared.args.data()).Set(504, shared.instances.data());
  return {count, allocate, emit};
}

}  // namespace rendertest
