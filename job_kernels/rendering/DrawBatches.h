// The draw batch structures that the batching jobs maintain and the draw-command jobs read, and
// the view's draw output that the host hands to the GPU. All of them are laid out by the player or
// read by it, byte for byte.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace flare::FLARE_VARIANT {

// The part of a batch's key that its range shares; bytes 1-3, 17-19 and 25-27 are not key bytes.
struct RangeKey {
  uint8_t rangeByte0;
  uint8_t unused0[3];
  uint32_t rangeWord4;
  uint32_t rangeWord8;  // 1 and 2 allow the word-bit command flag
  uint32_t rangeWord12;
  uint8_t rangeByte16;
  uint8_t unused1[3];
  uint32_t rangeWord20;
  uint8_t indirectAllowed;
  uint8_t unused2[3];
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
static_assert(sizeof(BatchRange) == 36);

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

}  // namespace flare::FLARE_VARIANT
