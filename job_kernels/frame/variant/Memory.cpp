// The byte routines and allocation helpers that jobs use instead of a C runtime.
#include "job_kernels/frame/Job.h"

namespace flare::FLARE_VARIANT {
namespace {

// Fills and copies bytes through unaligned 16-byte vectors, and routes allocations and frees
// either to the player or to a custom allocator. The handle's low 16 bits decide the route: small
// indices go to the player's tracked functions, the others to g_allocatorTable through
// CallTableEntry. That table must be mapped by a statics initialiser before a custom handle is
// used.
typedef uint8_t Bytes16 __attribute__((vector_size(16), aligned(1), may_alias));

// i never passes count, so count - i cannot wrap. For 35 bytes, two vector stores cover 0 to 31
// and the last loop writes 32 to 34.
inline void Fill(uint8_t* d, uint8_t value, uint64_t count) {
  Bytes16 pattern;
  for (int i = 0; i < 16; ++i) pattern[i] = value;
  uint64_t i = 0;
  if (count >= 16)
    for (; count - i >= 16; i += 16) *reinterpret_cast<Bytes16*>(d + i) = pattern;
  for (; i < count; ++i) d[i] = value;
}

}  // namespace

void FillBytes(void* destination, uint8_t value, uint64_t count) {
  Fill(static_cast<uint8_t*>(destination), value, count);
}

void FillBytes32(void* destination, uint8_t value, uint32_t count) {
  Fill(static_cast<uint8_t*>(destination), value, count);
}

void CopyBytes(void* destination, const void* source, uint64_t count) {
  uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  uint64_t i = 0;
  if (count >= 16)
    for (; count - i >= 16; i += 16)
      *reinterpret_cast<Bytes16*>(d + i) = *reinterpret_cast<const Bytes16*>(s + i);
  for (; i < count; ++i) d[i] = s[i];
}

namespace {
// Sends one request to the custom allocator table entry of the handle's index.
void* CallTableEntry(AllocatorHandle handle, void* pointer, int32_t items, int32_t bytesPerItem,
                     int32_t allocatedItems, uint8_t log2Alignment) {
  AllocatorBlock block;
  // Zeroing first means padding and unset fields do not reach the allocator as stack garbage.
  FillBytes(&block, 0, sizeof(block));
  block.pointer = pointer;
  block.items = items;
  block.index = static_cast<uint16_t>(handle & 0xFFFFu);
  block.version = static_cast<uint16_t>(handle >> 16);
  block.bytesPerItem = bytesPerItem;
  block.allocatedItems = allocatedItems;
  block.log2Alignment = log2Alignment;
  const AllocatorTableEntry& entry = g_allocatorTable[block.index];
  entry.function(entry.state, &block);
  // The entry answers by writing into the block; an allocation request it leaves untouched yields
  // the null passed in.
  return block.pointer;
}
}  // namespace

void* AllocateThroughHandle(AllocatorHandle handle, int32_t allocatorArgument, int32_t items, int32_t bytesPerItem,
                            uint8_t log2Alignment) {
  // One factor is widened before multiplying, so a product above 2 GB does not overflow 32 bits. A
  // log2Alignment of 6 asks for 64 bytes.
  if ((handle & 0xFFFFu) < kFirstCustomAllocator)
    return MallocTracked(static_cast<int64_t>(items) * bytesPerItem, 1 << log2Alignment, allocatorArgument, 1);
  return CallTableEntry(handle, nullptr, items, bytesPerItem, 0, log2Alignment);
}

void FreeThroughHandle(AllocatorHandle handle, int32_t allocatorArgument, void* pointer, int32_t bytesPerItem,
                       int32_t allocatedItems, uint8_t log2Alignment) {
  if ((handle & 0xFFFFu) < kFirstCustomAllocator) {
    FreeTracked(pointer, allocatorArgument);
    return;
  }
  // Zero items together with a pointer marks the request as a free.
  CallTableEntry(handle, pointer, 0, bytesPerItem, allocatedItems, log2Alignment);
}

}  // namespace flare::FLARE_VARIANT
