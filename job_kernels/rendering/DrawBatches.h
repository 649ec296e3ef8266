// The draw batch structures that the player keeps between frames: the draw batches and their
// ranges (lists of records), the two maps from a batch key or a range key to the record's index,
// and the instance key records that say which batch each instance is drawn through; and the view's
// draw output that the draw-command jobs write for the GPU. All of them are laid out by the player
// or read by it, byte for byte.
//
// Instances whose batch keys are equal share one DrawBatch; batches whose range keys are equal
// share one BatchRange. A batch's instanceCount and a range's batchCount are their reference
// counts: the materials job raises them, the release job lowers them and removes what reaches 0.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "job_kernels/rendering/Containers.h"
#include "job_kernels/rendering/Culling.h"
#include "job_kernels/rendering/KeyedMap.h"

namespace flare::FLARE_VARIANT {

// ---------------------------------------------------------------- records

// The bytes between the uint8 fields are stored with a key but take no part in comparisons.
struct RangeKey {
  uint8_t rangeByte0;
  uint8_t unused1[3];
  uint32_t rangeWord4;
  uint32_t rangeWord8;  // 1 and 2 allow the word-bit command flag
  uint32_t rangeWord12;
  uint8_t rangeByte16;
  uint8_t unused17[3];
  uint32_t rangeWord20;
  uint8_t indirectAllowed;
  uint8_t unused25[3];
};
static_assert(sizeof(RangeKey) == 28 && offsetof(RangeKey, rangeByte16) == 16 &&
              offsetof(RangeKey, indirectAllowed) == 24);

struct BatchKey {
  uint32_t key0;
  uint32_t key4;
  int32_t lodLevel;  // negative: any level
  uint32_t key12;
  uint32_t flags;    // 0x10: also the fading neighbours of its level; 8: a sort position
  uint32_t key20;
  int32_t lookupKey;
  RangeKey range;
  uint32_t key56;
};
static_assert(sizeof(BatchKey) == 60 && offsetof(BatchKey, range) == 28 && offsetof(BatchKey, key56) == 56);

inline constexpr uint32_t kBatchDrawsFades = 0x10;
inline constexpr uint32_t kBatchSortPosition = 8;

struct DrawBatch {
  BatchKey key;
  int32_t instanceCount;
  int32_t firstEntry;  // in the instance list
  uint32_t topology;   // 0 triangles, 2 quads, 3 lines, 4 line strip, 5 points
  uint32_t drawWord72;
  uint32_t drawWord76;
  uint32_t indexCount;
};
static_assert(sizeof(DrawBatch) == 84 && offsetof(DrawBatch, instanceCount) == 60 &&
              offsetof(DrawBatch, indexCount) == 80);

struct BatchRange {
  RangeKey key;
  int32_t batchCount;
  int32_t firstBatch;  // in the batch order list
};
static_assert(sizeof(BatchRange) == 36 && offsetof(BatchRange, firstBatch) == 32);

// One instance drawn through one batch: the batch's key and the value that goes to its instance
// list.
struct InstanceKeyRecord {
  BatchKey key;
  int32_t value;
};
static_assert(sizeof(InstanceKeyRecord) == 64);

// A map with the allocator that its adds grow it with (a 12-byte record: pointer, index, version).
struct MapHolder {
  ConcurrentHashMap* map;
  uint16_t allocatorIndex;
  uint16_t allocatorVersion;
};
inline MapHolder ReadHolder(const void* holder) {
  return {ReadField<ConcurrentHashMap*>(holder, 0), ReadField<uint16_t>(holder, 8), ReadField<uint16_t>(holder, 10)};
}

template <typename T>
inline T* Items(GrowableList* list) {
  return static_cast<T*>(list->items);
}

// Appends one record, growing the list to the next power of two of its new length when full.
template <typename T>
T* AppendRecord(GrowableList* list) {
  const int32_t n = list->length + 1;
  if (n > list->capacity)
    GrowList(list, &list->allocator, static_cast<int32_t>(NextPowerOfTwo(static_cast<uint64_t>(n))),
             static_cast<int32_t>(sizeof(T)));
  list->length = n;
  return Items<T>(list) + (n - 1);
}

// ---------------------------------------------------------------- a view's draw output

struct CullingOutput {
  void* drawCommands;
  void* indirectCommands;
  uint8_t host16[16];
  int32_t* visibleInstances;
  void* drawRanges;
  float* sortPositions;  // three per command, direct ones first
  uint8_t host56[8];
  int32_t drawCommandCount;
  int32_t indirectCommandCount;
  uint8_t host72[8];
  int32_t visibleInstanceCount;
  int32_t drawRangeCount;
  uint8_t host88[8];
};
static_assert(sizeof(CullingOutput) == 96 && offsetof(CullingOutput, visibleInstances) == 32 &&
              offsetof(CullingOutput, drawCommandCount) == 64 && offsetof(CullingOutput, visibleInstanceCount) == 80);

struct OutputDrawRange {
  int32_t indirect;
  int32_t firstCommand;
  int32_t commandCount;
  int32_t zero12;
  uint32_t rangeWord4;
  uint32_t rangeWord20;
  uint8_t zero24[8];
  uint8_t rangeByte0;
  uint8_t kind;  // 0x1D direct, 0x1C indirect
  uint8_t rangeWord8Low;
  uint8_t rangeWord12Low;
  uint8_t one;
  uint8_t rangeByte16Bit0;
  uint8_t zero38[2];
};
static_assert(sizeof(OutputDrawRange) == 40 && offsetof(OutputDrawRange, rangeByte0) == 32);

// The first 20 bytes of a direct and of an indirect command.
struct CommandHead {
  uint32_t flags;
  int32_t value;  // of the batch's lookup key
  uint32_t key12;
  uint16_t splitMask;
  uint16_t key56Low;
  int32_t sortOffset;
};
static_assert(sizeof(CommandHead) == 20);

struct DrawCommand {
  CommandHead head;
  int32_t visibleOffset;
  int32_t visibleCount;
  uint32_t key0;
  uint32_t keyAndLevel;  // low 16 bits of key4, then the low 16 bits of lodLevel
};
static_assert(sizeof(DrawCommand) == 36);

struct IndirectDrawCommand {
  CommandHead head;
  int32_t visibleOffset;
  uint32_t key0;
  uint32_t topology;
  uint32_t bufferWord0;
  uint32_t zero36[2];
  uint32_t bufferWord1;
  int32_t argsOffset;  // bytes into the shared argument array
};
static_assert(sizeof(IndirectDrawCommand) == 52 && offsetof(IndirectDrawCommand, bufferWord1) == 44);

struct IndirectDrawArgs {
  uint32_t indexCount;
  uint32_t drawWord76;
  uint32_t drawWord72;
  int32_t firstInstance;
  uint32_t countAndTopology;  // visibleCount << 3 | topology
};
static_assert(sizeof(IndirectDrawArgs) == 20);

struct IndirectInstanceEntry {
  uint32_t commandAndSplits;  // command index << 8 | the split bits of the visibility byte
  int32_t value;
};
static_assert(sizeof(IndirectInstanceEntry) == 8);

struct IndirectAllocation {
  int32_t commandBase;
  int32_t commandCount;  // 0: the view draws nothing indirectly
  int32_t instanceBase;
  int32_t instanceCount;
};
static_assert(sizeof(IndirectAllocation) == 16);

// ---------------------------------------------------------------- keys

inline uint32_t Nonzero(uint8_t b) { return b != 0 ? 1u : 0u; }

inline bool SameRange(const RangeKey& a, const RangeKey& b) {
  return a.rangeByte0 == b.rangeByte0 && a.rangeWord4 == b.rangeWord4 && a.rangeWord8 == b.rangeWord8 &&
         a.rangeWord12 == b.rangeWord12 && a.rangeByte16 == b.rangeByte16 && a.rangeWord20 == b.rangeWord20 &&
         a.indirectAllowed == b.indirectAllowed;
}

struct RangeKeys {
  static constexpr int32_t kBytes = sizeof(RangeKey);
  static uint32_t Hash(const void* key) {
    const auto* k = static_cast<const RangeKey*>(key);
    uint32_t h = k->rangeByte0;
    h = h * 23 + k->rangeWord4;
    h = h * 23 + k->rangeWord8;
    h = h * 23 + k->rangeWord12;
    h = h * 23 + Nonzero(k->rangeByte16);
    h = h * 23 + k->rangeWord20;
    h = h * 23 + Nonzero(k->indirectAllowed);
    return h + 0x4e43ac3bu;
  }
  static bool Equal(const void* a, const void* b) {
    return SameRange(*static_cast<const RangeKey*>(a), *static_cast<const RangeKey*>(b));
  }
};

struct BatchKeys {
  static constexpr int32_t kBytes = sizeof(BatchKey);
  static uint32_t Hash(const void* key) {
    const auto* k = static_cast<const BatchKey*>(key);
    const RangeKey& r = k->range;
    const uint32_t x[9] = {k->key0 + r.rangeByte0,
                           k->key4 + r.rangeWord4,
                           static_cast<uint32_t>(k->lodLevel) + r.rangeWord8,
                           k->key12 + r.rangeWord12,
                           k->flags + Nonzero(r.rangeByte16),
                           k->key20 + r.rangeWord20,
                           Nonzero(r.indirectAllowed),
                           static_cast<uint32_t>(k->lookupKey),
                           k->key56};
    uint32_t h = x[0];
    for (int i = 1; i < 9; ++i) h = h * 23 + x[i];
    return h + 0x73adcbd6u;
  }
  static bool Equal(const void* a, const void* b) {
    const auto* x = static_cast<const BatchKey*>(a);
    const auto* y = static_cast<const BatchKey*>(b);
    return x->key0 == y->key0 && x->key4 == y->key4 && x->lodLevel == y->lodLevel && x->key12 == y->key12 &&
           x->flags == y->flags && x->key20 == y->key20 && x->lookupKey == y->lookupKey &&
           SameRange(x->range, y->range) && x->key56 == y->key56;
  }
};

// The value stored under key: false (and 0) when the map has never held an entry or lacks the key.
template <typename Keys>
bool FindKey(const ConcurrentHashMap* map, const void* key, int32_t* value) {
  const int32_t e = KeyedFind<Keys>(map, key);
  *value = e >= 0 ? map->values[e] : 0;
  return e >= 0;
}

// Overwrites the value of a present key, else adds it, growing the map with the holder's allocator.
template <typename Keys>
void SetOrAddKey(const MapHolder& holder, const void* key, int32_t value) {
  const int32_t e = KeyedFind<Keys>(holder.map, key);
  if (e >= 0) {
    holder.map->values[e] = value;
    return;
  }
  KeyedTryAdd<Keys>(holder.map, key, value, false, holder.allocatorIndex, holder.allocatorVersion);
}

}  // namespace flare::FLARE_VARIANT
