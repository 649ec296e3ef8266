// The one heap of the engine's containers: 16-byte aligned blocks from the C runtime's aligned
// heap. The global allocation operators are replaced with the same entry points, so standard
// library containers and plain objects share it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Runtime/Allocator/MemoryLabel.h"

const size_t kDefaultMemoryAlignment = 16;

// A block of at least `size` bytes, aligned to `alignment` (at least 16). Ends the process through
// the fatal-error path when the heap has no block to give.
void* AllocateMemory(size_t size, MemoryLabel label = kMemDefault, size_t alignment = kDefaultMemoryAlignment);
// Grows or shrinks a block of AllocateMemory (null allocates); keeps the contents up to the
// smaller size and may move the block. Fatal on failure, like AllocateMemory.
void* ReallocateMemory(void* block, size_t size, MemoryLabel label = kMemDefault,
                       size_t alignment = kDefaultMemoryAlignment);
// Returns a block to the heap; null does nothing.
void FreeMemory(void* block, MemoryLabel label = kMemDefault);
// Frees the block whose address is stored in *slot (a clean-up action that holds only the slot).
void FreeIndirect(void* slot);

// Per-label counts of the calls above (labels below kMemoryLabelStatsCount; others are not
// counted). Kept for diagnostics and tests.
const MemoryLabel kMemoryLabelStatsCount = 128;
struct MemoryLabelStats {
  uint64_t allocations;
  uint64_t reallocations;
  uint64_t frees;
};
MemoryLabelStats GetMemoryLabelStats(MemoryLabel label);

// Placement helpers for objects on this heap.
template <typename T, typename... Args>
T* NewObject(MemoryLabel label, Args&&... args);
template <typename T>
void DeleteObject(T* object, MemoryLabel label);

#include <new>
#include <utility>
template <typename T, typename... Args>
T* NewObject(MemoryLabel label, Args&&... args) {
  void* block = AllocateMemory(sizeof(T), label, alignof(T) > kDefaultMemoryAlignment ? alignof(T) : kDefaultMemoryAlignment);
  return new (block) T(std::forward<Args>(args)...);
}
template <typename T>
void DeleteObject(T* object, MemoryLabel label) {
  if (!object) return;
  object->~T();
  FreeMemory(object, label);
}
