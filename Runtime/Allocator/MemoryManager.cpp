/*
 * Serves the engine's containers and the global new and delete from the C runtime's aligned heap,
 * counting calls per label. Allocation goes through RawAllocate, which may answer null;
 * AllocateMemory turns that null into process end, while the nothrow operators hand it to their
 * caller. Since every block comes from the same aligned family, FreeMemory can release it
 * whichever entry point made it. The label affects only the counters here, which are atomics
 * shared by all threads.
 */
#include "Runtime/Allocator/MemoryManager.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "Runtime/Logging/LogAssert.h"
#include "Runtime/Utilities/FatalError.h"

namespace {

struct LabelCounters {
  std::atomic<uint64_t> allocations;
  std::atomic<uint64_t> reallocations;
  std::atomic<uint64_t> frees;
};
// Static storage starts at zero before any constructor runs, so allocations made during static
// initialization are already counted correctly.
LabelCounters g_LabelCounters[kMemoryLabelStatsCount];

// Null for labels of 128 and above, so callers test the result and skip counting; label 116 still
// has a slot.
LabelCounters* CountersFor(MemoryLabel label) {
  return label < kMemoryLabelStatsCount ? &g_LabelCounters[label] : nullptr;
}

// Raises small requests to 16 and leaves larger ones alone: 8 becomes 16, 64 stays 64. The runtime
// needs a power of two.
size_t EffectiveAlignment(size_t alignment) {
  return alignment < kDefaultMemoryAlignment ? kDefaultMemoryAlignment : alignment;
}

// The containers write into what they get without testing it, so an exhausted heap must not
// return: say what was asked for and end the process.
[[noreturn]] void OutOfMemory(size_t size, size_t alignment) {
  LogPrintf("Out of memory: could not allocate %llu bytes (alignment %llu)\n", (unsigned long long)size,
            (unsigned long long)alignment);
  AbortOnFatalError();
}

void* RawAllocate(size_t size, size_t alignment) {
  // Zero bytes are requested as one, so null from here means failure and not an empty request.
  return _aligned_malloc(size == 0 ? 1 : size, EffectiveAlignment(alignment));
}

}  // namespace

void* AllocateMemory(size_t size, MemoryLabel label, size_t alignment) {
  void* block = RawAllocate(size, alignment);
  if (!block) OutOfMemory(size, alignment);
  if (LabelCounters* c = CountersFor(label)) c->allocations.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* ReallocateMemory(void* block, size_t size, MemoryLabel label, size_t alignment) {
  if (!block) return AllocateMemory(size, label, alignment);
  // A size of 0 would make _aligned_realloc free the block and return null, which the next line
  // would take for exhaustion. The alignment must be the one the block was allocated with.
  void* moved = _aligned_realloc(block, size == 0 ? 1 : size, EffectiveAlignment(alignment));
  if (!moved) OutOfMemory(size, alignment);
  if (LabelCounters* c = CountersFor(label)) c->reallocations.fetch_add(1, std::memory_order_relaxed);
  return moved;
}

void FreeMemory(void* block, MemoryLabel label) {
  if (!block) return;
  if (LabelCounters* c = CountersFor(label)) c->frees.fetch_add(1, std::memory_order_relaxed);
  _aligned_free(block);
}

// The slot itself must be valid, but may hold null. It keeps the old address afterwards, and the
// free is counted under kMemDefault.
void FreeIndirect(void* slot) { FreeMemory(*static_cast<void**>(slot)); }

MemoryLabelStats GetMemoryLabelStats(MemoryLabel label) {
  MemoryLabelStats s = {0, 0, 0};
  if (LabelCounters* c = CountersFor(label)) {
    // Three separate relaxed loads: while other threads allocate, the totals need not belong to
    // the same moment.
    s.allocations = c->allocations.load(std::memory_order_relaxed);
    s.reallocations = c->reallocations.load(std::memory_order_relaxed);
    s.frees = c->frees.load(std::memory_order_relaxed);
  }
  return s;
}

// --- the global allocation operators, every form, on the same heap ------------------------------
// The throwing forms are fatal on exhaustion like the containers; the nothrow forms keep their
// contract and answer null.

void* operator new(size_t size) { return AllocateMemory(size, kMemNewDelete); }
void* operator new[](size_t size) { return AllocateMemory(size, kMemNewDelete); }
void* operator new(size_t size, std::align_val_t al) { return AllocateMemory(size, kMemNewDelete, (size_t)al); }
void* operator new[](size_t size, std::align_val_t al) { return AllocateMemory(size, kMemNewDelete, (size_t)al); }
// Goes to RawAllocate directly, because AllocateMemory would end the process instead of returning
// null.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return RawAllocate(size, kDefaultMemoryAlignment); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return RawAllocate(size, kDefaultMemoryAlignment); }
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return RawAllocate(size, (size_t)al);
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return RawAllocate(size, (size_t)al);
}

// Size and alignment arguments are ignored in all these forms, since _aligned_free needs only the
// pointer.
void operator delete(void* p) noexcept { FreeMemory(p, kMemNewDelete); }
void operator delete[](void* p) noexcept { FreeMemory(p, kMemNewDelete); }
void operator delete(void* p, size_t) noexcept { FreeMemory(p, kMemNewDelete); }
void operator delete[](void* p, size_t) noexcept { FreeMemory(p, kMemNewDelete); }
void operator delete(void* p, std::align_val_t) noexcept { FreeMemory(p, kMemNewDelete); }
void operator delete[](void* p, std::align_val_t) noexcept { FreeMemory(p, kMemNewDelete); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { FreeMemory(p, kMemNewDelete); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { FreeMemory(p, kMemNewDelete); }
void operator delete(void* p, const std::nothrow_t&) noexcept { FreeMemory(p, kMemNewDelete); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { FreeMemory(p, kMemNewDelete); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeMemory(p, kMemNewDelete); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeMemory(p, kMemNewDelete); }
