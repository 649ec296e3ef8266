// A view's draw output from its draw batches, in three steps: every batch's distinct visibility
// configurations with their instance counts (one future command each) and the per-split
// statistics; the layout of commands and instances over the batch ranges, direct or indirect, with
// the shared indirect buffers reserved for the view; and the commands, their indirect arguments,
// the visible-instance lists and the sort positions.
//
// A configuration is the instance's visibility byte shifted up by one with its mirrored-transform
// bit below, so it is always below 512: the per-batch tables hold 512 entries and the set of a
// batch's configurations is a 512-bit mask, whatever the view's split count and whatever stray
// bits a visibility byte carries.
#include "job_kernels/rendering/Bits.h"
#include "job_kernels/rendering/Containers.h"
#include "job_kernels/rendering/Culling.h"
#include "job_kernels/rendering/DrawBatches.h"

namespace flare::FLARE_VARIANT {
namespace {

constexpr int32_t kConfigurations = 512;
constexpr uint8_t kNoFade = 255;

// What a view appends below the split bits of a visibility byte: the fade bit lowest, then the
// word bit.
struct ViewBits {
  uint32_t splitCount;
  bool fadeBit, wordBit;
  int32_t Appended() const { return (fadeBit ? 1 : 0) + (wordBit ? 1 : 0); }
};

ViewBits ReadViewBits(const void* d) {
  return {ReadField<uint32_t>(d, 0), ReadField<uint8_t>(d, 4) != 0, ReadField<uint8_t>(d, 5) != 0};
}

// The per-instance arrays that the instance selection and the configuration read.
struct InstanceArrays {
  const int32_t* instanceList;  // handle position by entry
  const int32_t* denseIndex;    // per position
  const uint64_t* mirroredBits; // per dense index
  const uint8_t* visibility;    // per position
  const uint8_t* meshLod;       // per position
};

enum class Side { None, Own, Other };

// Whether the instance at position p is drawn by a batch of this level and flags, and as which
// side of a level fade.
Side Selection(const InstanceArrays& a, int32_t p, int32_t lodLevel, uint32_t batchFlags) {
  if (a.visibility[p] == 0) return Side::None;
  if (lodLevel < 0) return Side::Own;
  const int32_t m = a.meshLod[p];
  if ((m & 0x3F) == lodLevel) return Side::Own;
  if ((batchFlags & kBatchDrawsFades) != 0 && m >= 0x40 && (m >> 6) + (m & 0x3F) - 2 == lodLevel) return Side::Other;
  return Side::None;
}

uint32_t ConfigurationOf(const InstanceArrays& a, int32_t p) {
  return (static_cast<uint32_t>(a.visibility[p]) << 1) | (TestBit64(a.mirroredBits, a.denseIndex[p]) ? 1u : 0u);
}

// Calls visit(p, side) for every instance of the batch that it draws, in entry order.
template <typename Visit>
void ForEachSelected(const InstanceArrays& a, const DrawBatch& batch, Visit&& visit) {
  const int32_t* entries = a.instanceList + batch.firstEntry;
  for (int32_t e = 0; e < batch.instanceCount; ++e) {
    const int32_t p = entries[e];
    const Side side = Selection(a, p, batch.key.lodLevel, batch.key.flags);
    if (side != Side::None) visit(p, side);
  }
}

// Primitives one instance of the batch draws.
uint32_t PrimitivesPerInstance(const DrawBatch& batch) {
  const uint32_t f = batch.indexCount;
  switch (batch.topology) {
    case 0: return f / 3;
    case 2: return (f / 4) * 2;
    case 3: return f / 2;
    case 4: return f < 2 ? 0 : f - 1;
    case 5: return f;
    default: return 0;
  }
}

const DrawBatch* Batches(const void* d, int offset) {
  return static_cast<const DrawBatch*>(ReadField<GrowableList*>(d, offset)->items);
}

// ---------------------------------------------------------------- counting

struct CountJob {
  ViewBits view;
  const DrawBatch* batches;
  InstanceArrays instances;
  int32_t* firstEntryOut;
  int32_t* entryCountOut;
  int32_t* entryCounter;
  int16_t* entryConfig;
  int32_t* entryInstances;
  int32_t statisticsSlot;
  int32_t* statistics;
};

CountJob ReadCountJob(const void* d) {
  CountJob j;
  j.view = ReadViewBits(d);
  j.batches = Batches(d, 8);
  j.instances = {ReadField<const int32_t*>(d, 16), ReadField<const int32_t*>(d, 32), ReadField<const uint64_t*>(d, 88),
                 ReadField<const uint8_t*>(d, 264), ReadField<const uint8_t*>(d, 280)};
  j.firstEntryOut = ReadField<int32_t*>(d, 296);
  j.entryCountOut = ReadField<int32_t*>(d, 312);
  j.entryCounter = ReadField<int32_t*>(d, 328);
  j.entryConfig = ReadField<int16_t*>(d, 344);
  j.entryInstances = ReadField<int32_t*>(d, 360);
  j.statisticsSlot = ReadField<int32_t>(d, 376);
  j.statistics = ReadField<int32_t*>(d, 384);
  return j;
}

// A range's per-split statistics, summed over its batches and then added to the view's with one
// atomic add per counter: the same totals as an add per batch, without every worker's batches
// meeting on the same few counters. A split mask has at most 8 bits, so splits past 31 never count.
struct SplitStatistics {
  int32_t splits;
  int32_t entries[32];
  uint32_t instances[32];
  uint32_t primitives[32];

  explicit SplitStatistics(uint32_t splitCount) : splits(splitCount < 32 ? static_cast<int32_t>(splitCount) : 32) {
    for (int32_t z = 0; z < 32; ++z) entries[z] = 0, instances[z] = 0, primitives[z] = 0;
  }
  void AddBatch(const ViewBits& view, const DrawBatch& batch, const BitSet512& present, const int32_t* counts) {
    const int32_t shift = 1 + view.Appended();
    uint32_t in[32] = {};
    present.ForEach([&](uint32_t cfg) {
      const uint32_t splitMask = cfg >> shift;
      for (int32_t z = 0; z < splits; ++z) {
        if (((splitMask >> z) & 1u) == 0) continue;
        entries[z] += 1;
        in[z] += static_cast<uint32_t>(counts[cfg]);
      }
    });
    const uint32_t perInstance = PrimitivesPerInstance(batch);
    for (int32_t z = 0; z < splits; ++z) {
      instances[z] += in[z];
      primitives[z] += perInstance * in[z];
    }
  }
  void AddTo(int32_t* statistics, int32_t slot) const {
    for (int32_t z = 0; z < splits; ++z) {
      int32_t* s = statistics + 3 * (static_cast<int64_t>(slot) + z);
      if (entries[z] > 0) FetchAdd(s + 2, entries[z]);
      if (instances[z] > 0) {
        FetchAdd(s, static_cast<int32_t>(instances[z]));
        FetchAdd(s + 1, static_cast<int32_t>(primitives[z]));
      }
    }
  }
};

void CountBatch(const CountJob& j, int32_t i, SplitStatistics& statistics) {
  const DrawBatch& batch = j.batches[i];
  BitSet512 present;
  present.Clear();
  int32_t counts[kConfigurations];  // valid where present
  ForEachSelected(j.instances, batch, [&](int32_t p, Side) {
    const uint32_t cfg = ConfigurationOf(j.instances, p);
    if (present.Insert(cfg))
      counts[cfg] = 1;
    else
      counts[cfg] += 1;
  });
  const int32_t n = present.Count();
  if (n == 0) {
    j.firstEntryOut[i] = 0;
    j.entryCountOut[i] = 0;
    return;
  }
  const int32_t first = FetchAdd(j.entryCounter, n);
  int32_t k = first;
  present.ForEach([&](uint32_t cfg) {
    j.entryConfig[k] = static_cast<int16_t>(cfg);
    j.entryInstances[k] = counts[cfg];
    ++k;
  });
  j.firstEntryOut[i] = first;
  j.entryCountOut[i] = n;
  if (j.statisticsSlot >= 0) statistics.AddBatch(j.view, batch, present, counts);
}

// ---------------------------------------------------------------- layout

struct Counters {
  int32_t directCommands, directInstances, indirectCommands, indirectInstances, ranges;
};

struct AllocateJob {
  const BatchRange* ranges;
  int32_t rangeCount;
  const int32_t* batchOrder;
  const int32_t* firstEntry;
  const int32_t* entryCount;
  const int32_t* entryInstances;
  int32_t* firstCommandOut;
  int32_t* visibleOffsetOut;
  CullingOutput* output;
};

OutputDrawRange MakeDrawRange(const RangeKey& key, bool indirect, int32_t first, int32_t count) {
  OutputDrawRange r;
  FillBytes(&r, 0, sizeof r);
  r.indirect = indirect ? 1 : 0;
  r.firstCommand = first;
  r.commandCount = count;
  r.rangeWord4 = key.rangeWord4;
  r.rangeWord20 = key.rangeWord20;
  r.rangeByte0 = key.rangeByte0;
  r.kind = indirect ? 0x1C : 0x1D;
  r.rangeWord8Low = static_cast<uint8_t>(key.rangeWord8);
  r.rangeWord12Low = static_cast<uint8_t>(key.rangeWord12);
  r.one = 1;
  r.rangeByte16Bit0 = key.rangeByte16 & 1;
  return r;
}

// Places every range's commands and instances in the arrays of its kind and writes its draw range.
Counters LayOut(const AllocateJob& j, bool forceDirect) {
  Counters c{};
  auto* drawRanges = static_cast<OutputDrawRange*>(j.output->drawRanges);
  for (int32_t r = 0; r < j.rangeCount; ++r) {
    const BatchRange& range = j.ranges[r];
    if (range.batchCount <= 0) continue;
    const bool direct = forceDirect || range.key.indirectAllowed == 0;
    int32_t& commands = direct ? c.directCommands : c.indirectCommands;
    int32_t& instances = direct ? c.directInstances : c.indirectInstances;
    const int32_t start = commands;
    int32_t total = 0;
    for (int32_t q = range.firstBatch; q < range.firstBatch + range.batchCount; ++q) {
      const int32_t b = j.batchOrder[q];
      j.firstCommandOut[b] = commands;
      const int32_t n = j.entryCount[b];
      for (int32_t k = j.firstEntry[b]; k < j.firstEntry[b] + n; ++k) {
        j.visibleOffsetOut[k] = instances;
        instances += j.entryInstances[k];
      }
      commands += n;
      total += n;
    }
    if (total > 0) drawRanges[c.ranges++] = MakeDrawRange(range.key, !direct, start, total);
  }
  return c;
}

void* OutputArray(int64_t bytes) { return Malloc(bytes, 4, 3); }

// ---------------------------------------------------------------- commands

struct EmitJob {
  ViewBits view;
  const ConcurrentHashMap* valueMap;
  const int32_t* typeBase;
  const DrawBatch* batches;
  InstanceArrays instances;
  const float* bounds;  // 6 floats per dense index, the centre first
  const uint8_t* crossFade;
  const uint32_t* firstEntry;
  const uint32_t* entryCount;
  const uint32_t* firstCommand;
  const int16_t* entryConfig;
  const uint32_t* visibleOffset;
  const int32_t* entryInstances;
  CullingOutput* output;
  int32_t indirectEnabled;
  uint32_t bufferPair[2];
  const IndirectAllocation* allocation;
  IndirectDrawArgs* indirectArgs;
  IndirectInstanceEntry* indirectInstances;
};

EmitJob ReadEmitJob(const void* d) {
  EmitJob j;
  j.view = ReadViewBits(d);
  j.valueMap = ReadField<const ConcurrentHashMap*>(d, 8);
  j.typeBase = ReadField<const int32_t*>(d, 24);
  j.batches = Batches(d, 40);
  j.instances = {ReadField<const int32_t*>(d, 48), ReadField<const int32_t*>(d, 64), ReadField<const uint64_t*>(d, 120),
                 ReadField<const uint8_t*>(d, 296), ReadField<const uint8_t*>(d, 312)};
  j.bounds = ReadField<const float*>(d, 144);
  j.crossFade = ReadField<const uint8_t*>(d, 328);
  j.firstEntry = ReadField<const uint32_t*>(d, 344);
  j.entryCount = ReadField<const uint32_t*>(d, 360);
  j.firstCommand = ReadField<const uint32_t*>(d, 376);
  j.entryConfig = ReadField<const int16_t*>(d, 392);
  j.visibleOffset = ReadField<const uint32_t*>(d, 408);
  j.entryInstances = ReadField<const int32_t*>(d, 424);
  j.output = ReadField<CullingOutput*>(d, 440);
  j.indirectEnabled = ReadField<int32_t>(d, 460);
  j.bufferPair[0] = ReadField<uint32_t>(d, 464);
  j.bufferPair[1] = ReadField<uint32_t>(d, 468);
  j.allocation = ReadField<const IndirectAllocation*>(d, 472);
  j.indirectArgs = ReadField<IndirectDrawArgs*>(d, 488);
  j.indirectInstances = ReadField<IndirectInstanceEntry*>(d, 504);
  return j;
}

int32_t LookupValue(const ConcurrentHashMap* map, int32_t key) {
  if (LoadRelaxed(&map->allocatedCount) <= 0) return 0;
  const int32_t e = HashMapFind(map, key, BucketOf<KeyHash::Identity>(map, key));
  return e < 0 ? 0 : map->values[e];
}

// The value the GPU reads per drawn instance: its index, with the signed fade step in the top byte
// while it fades (towards the batch's level on its own side, away from it on the other).
int32_t InstanceValue(const EmitJob& j, int32_t p, Side side) {
  uint32_t value = static_cast<uint32_t>(IndexOfInstanceHandle(p, j.typeBase));
  const int32_t c = j.crossFade[p];
  if (c != kNoFade) value |= static_cast<uint32_t>(side == Side::Own ? c - 127 : 127 - c) << 24;
  return static_cast<int32_t>(value);
}

struct CommandBits {
  uint32_t flags;
  uint16_t splitMask;
};

CommandBits CommandBitsOf(const EmitJob& j, const DrawBatch& batch, uint32_t cfg) {
  uint32_t flags = (batch.key.flags & ~kBatchDrawsFades) | (cfg & 1u);
  uint32_t rest = cfg >> 1;
  if (j.view.fadeBit) {
    if (rest & 1u) flags |= kBatchDrawsFades;
    rest >>= 1;
  }
  if (j.view.wordBit) {
    const uint32_t w = batch.key.range.rangeWord8;
    if ((rest & 1u) && (w == 1 || w == 2)) flags |= 2;
    rest >>= 1;
  }
  return {flags, static_cast<uint16_t>(rest)};
}

void EmitBatch(const EmitJob& j, int32_t i) {
  const int32_t n = static_cast<int32_t>(j.entryCount[i]);
  if (n <= 0) return;
  const DrawBatch& batch = j.batches[i];
  const bool direct = j.indirectEnabled <= 0 || j.allocation->commandCount == 0 || batch.key.range.indirectAllowed == 0;
  const int32_t firstCmd = static_cast<int32_t>(j.firstCommand[i]);
  const int32_t firstEntry = static_cast<int32_t>(j.firstEntry[i]);
  const int32_t value = LookupValue(j.valueMap, batch.key.lookupKey);
  const int32_t sortBase = direct ? 0 : j.output->drawCommandCount;
  const bool sorted = (batch.key.flags & kBatchSortPosition) != 0;
  const int32_t instanceBase = direct ? 0 : j.allocation->instanceBase;

  // Next instance position and command index per configuration, valid for the configurations of
  // the batch's entries; only a batch of several commands places its instances through them.
  int32_t nextPosition[kConfigurations];
  int32_t commandOf[kConfigurations];
  BitSet512 commanded;
  commanded.Clear();
  for (int32_t q = 0; q < n; ++q) {
    const int32_t e = firstEntry + q;
    const int32_t x = firstCmd + q;
    const uint32_t cfg = static_cast<uint16_t>(j.entryConfig[e]);
    const int32_t offset = static_cast<int32_t>(j.visibleOffset[e]);
    if (n > 1) {
      nextPosition[cfg & (kConfigurations - 1)] = offset;
      commandOf[cfg & (kConfigurations - 1)] = x;
      commanded.Insert(cfg);
    }
    const CommandBits bits = CommandBitsOf(j, batch, cfg);
    const CommandHead head{bits.flags, value, batch.key.key12, bits.splitMask, static_cast<uint16_t>(batch.key.key56),
                           sorted ? 3 * (x + sortBase) : 0};
    if (direct) {
      DrawCommand& c = static_cast<DrawCommand*>(j.output->drawCommands)[x];
      c.head = head;
      c.visibleOffset = offset;
      c.visibleCount = j.entryInstances[e];
      c.key0 = batch.key.key0;
      c.keyAndLevel = (batch.key.key4 & 0xFFFFu) | (static_cast<uint32_t>(batch.key.lodLevel) & 0xFFFFu) << 16;
    } else {
      const int32_t args = x + j.allocation->commandBase;
      IndirectDrawCommand& c = static_cast<IndirectDrawCommand*>(j.output->indirectCommands)[x];
      c.head = head;
      c.visibleOffset = offset + instanceBase;
      c.key0 = batch.key.key0;
      c.topology = batch.topology;
      c.bufferWord0 = j.bufferPair[0];
      c.zero36[0] = c.zero36[1] = 0;
      c.bufferWord1 = j.bufferPair[1];
      c.argsOffset = 20 * args;
      IndirectDrawArgs& a = j.indirectArgs[args];
      a.indexCount = batch.indexCount;
      a.drawWord76 = batch.drawWord76;
      a.drawWord72 = batch.drawWord72;
      a.firstInstance = offset + instanceBase;
      a.countAndTopology = static_cast<uint32_t>(j.entryInstances[e]) << 3 | batch.topology;
    }
  }

  const int32_t splitShift = j.view.Appended();
  int32_t position = static_cast<int32_t>(j.visibleOffset[firstEntry]);  // the one command's next slot
  int32_t last = 0;
  ForEachSelected(j.instances, batch, [&](int32_t p, Side side) {
    int32_t at = position;
    int32_t command = firstCmd;
    if (n > 1) {
      // A configuration without a command was not counted (the instance changed between the
      // jobs): it has no place to go.
      const uint32_t cfg = ConfigurationOf(j.instances, p);
      if (!commanded.Contains(cfg)) return;
      at = nextPosition[cfg]++;
      command = commandOf[cfg];
    } else {
      ++position;
    }
    const int32_t v = InstanceValue(j, p, side);
    if (direct) {
      j.output->visibleInstances[at] = v;
    } else {
      IndirectInstanceEntry& entry = j.indirectInstances[at + instanceBase];
      entry.commandAndSplits = static_cast<uint32_t>(command) << 8 | (static_cast<uint32_t>(j.instances.visibility[p]) >> splitShift);
      entry.value = v;
    }
    last = p;
  });

  if (sorted) {
    const float* centre = j.bounds + 6 * static_cast<int64_t>(j.instances.denseIndex[last & 0xFFFFFF]);
    float* out = j.output->sortPositions + 3 * (static_cast<int64_t>(firstCmd) + sortBase);
    for (int a = 0; a < 3; ++a) out[a] = centre[a];
  }
}

}  // namespace

bool CountVisibleInstancesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const CountJob j = ReadCountJob(jobData);
    SplitStatistics statistics(j.view.splitCount);
    for (int32_t i = begin; i < end; ++i) CountBatch(j, i, statistics);
    if (j.statisticsSlot >= 0) statistics.AddTo(j.statistics, j.statisticsSlot);
  });
}

bool AllocateCullingOutputJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const GrowableList* rangeList = ReadField<GrowableList*>(jobData, 0);
  AllocateJob j;
  j.ranges = static_cast<const BatchRange*>(rangeList->items);
  j.rangeCount = rangeList->length;
  j.batchOrder = ReadField<const int32_t*>(jobData, 8);
  j.firstEntry = ReadField<const int32_t*>(jobData, 24);
  j.entryCount = ReadField<const int32_t*>(jobData, 40);
  j.entryInstances = ReadField<const int32_t*>(jobData, 56);
  j.firstCommandOut = ReadField<int32_t*>(jobData, 72);
  j.visibleOffsetOut = ReadField<int32_t*>(jobData, 88);
  j.output = ReadField<CullingOutput*>(jobData, 104);
  const int32_t instanceCapacity = ReadField<int32_t>(jobData, 120);
  const int32_t commandCapacity = ReadField<int32_t>(jobData, 124);
  auto* allocation = ReadField<IndirectAllocation*>(jobData, 128);
  int32_t* sharedCounters = ReadField<int32_t*>(jobData, 144);

  bool forceDirect = instanceCapacity <= 0;
  Counters c = LayOut(j, forceDirect);
  if (!forceDirect) {
    // The reservation is made whatever its outcome: a failed one stays counted in the shared
    // counters, and the view is then laid out again wholly direct.
    const int32_t a = FetchAdd(sharedCounters + 1, c.indirectCommands);
    const int32_t b = FetchAdd(sharedCounters, c.indirectInstances);
    if (static_cast<int64_t>(a) + c.indirectCommands > commandCapacity ||
        static_cast<int64_t>(b) + c.indirectInstances > instanceCapacity) {
      *allocation = IndirectAllocation{0, 0, 0, 0};
      c = LayOut(j, true);
    } else {
      *allocation = IndirectAllocation{a, c.indirectCommands, b, c.indirectInstances};
    }
  }

  CullingOutput* out = j.output;
  if (c.directCommands > 0) {
    out->drawCommands = OutputArray(36 * static_cast<int64_t>(c.directCommands));
    out->visibleInstances = static_cast<int32_t*>(OutputArray(4 * static_cast<int64_t>(c.directInstances)));
    out->drawCommandCount = c.directCommands;
    out->visibleInstanceCount = c.directInstances;
  }
  if (c.indirectCommands > 0) {
    out->indirectCommands = OutputArray(52 * static_cast<int64_t>(c.indirectCommands));
    out->indirectCommandCount = c.indirectCommands;
  }
  out->sortPositions =
      static_cast<float*>(OutputArray(12 * (static_cast<int64_t>(c.directCommands) + c.indirectCommands)));
  out->drawRangeCount = c.ranges;
  return false;
}

bool EmitDrawCommandsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const EmitJob j = ReadEmitJob(jobData);
    for (int32_t i = begin; i < end; ++i) EmitBatch(j, i);
  });
}

}  // namespace flare::FLARE_VARIANT
