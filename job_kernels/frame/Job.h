// What a job body sees: the player's functions through the external slots, the byte routines, the
// allocation helpers and the declaration of every job of the table. Compiled once per
// instruction-set variant; everything with code lives in flare::FLARE_VARIANT so that neither
// variant's copy can stand in for the other's.
#pragma once
#include "job_kernels/frame/Abi.h"
#include "job_kernels/frame/State.h"

#ifndef FLARE_VARIANT
#error "job sources are compiled once per variant with FLARE_VARIANT set (x64_sse2 or avx2)"
#endif

namespace flare::FLARE_VARIANT {

template <External e, typename Fn>
inline Fn ExternalFn() {
  return reinterpret_cast<Fn>(g_externalSlots[static_cast<int>(e)]);
}

// ---- The player's functions (bound by the binders at flare.initialize) ----
inline bool GetWorkStealingRange(WorkStealingRanges* ranges, int32_t jobIndex, int32_t* begin, int32_t* end) {
  return ExternalFn<External::Range, ext::GetWorkStealingRange>()(ranges, jobIndex, begin, end);
}
inline int32_t GetThreadIndexCount() { return ExternalFn<External::ThreadCount, ext::GetThreadIndexCount>()(); }
inline void* Malloc(int64_t size, int32_t alignment, int32_t allocator) {
  return ExternalFn<External::Malloc, ext::Malloc>()(size, alignment, allocator, 0);
}
inline void Free(void* pointer, int32_t allocator) { ExternalFn<External::Free, ext::Free>()(pointer, allocator); }
inline void* MallocTracked(int64_t size, int32_t alignment, int32_t allocator, int32_t flag) {
  return ExternalFn<External::MallocTracked, ext::MallocTracked>()(size, alignment, allocator, flag, 0);
}
inline void FreeTracked(void* pointer, int32_t allocator) {
  ExternalFn<External::FreeTracked, ext::FreeTracked>()(pointer, allocator);
}
inline void MemCpyReplicate(void* dst, const void* src, int32_t bytes, int32_t count) {
  ExternalFn<External::MemCpyReplicate, ext::MemCpyReplicate>()(dst, src, bytes, count);
}
inline void* GetOrCreateSharedMemory(const void* key128, uint32_t size, uint32_t alignment) {
  return ExternalFn<External::SharedMemory, ext::GetOrCreateSharedMemory>()(key128, size, alignment);
}
inline void RuntimeLogWarning(const char* message) {
  ExternalFn<External::RuntimeLog, ext::RuntimeLog>()(0, 1, message, 0, 0);
}
inline float HalfToFloat(uint16_t half) { return ExternalFn<External::HalfToFloat, ext::HalfToFloat>()(half); }
inline uint16_t FloatToHalf(float value) { return ExternalFn<External::FloatToHalf, ext::FloatToHalf>()(value); }
inline void TransformGetPosition(const void* access, void* out) {
  ExternalFn<External::GetPosition, ext::TransformQuery>()(access, out);
}
inline void TransformGetRotation(const void* access, void* out) {
  ExternalFn<External::GetRotation, ext::TransformQuery>()(access, out);
}
inline void TransformGetLocalScale(const void* access, void* out) {
  ExternalFn<External::GetLocalScale, ext::TransformQuery>()(access, out);
}
inline void TransformGetLocalToWorldMatrix(const void* access, void* out) {
  ExternalFn<External::GetLocalToWorld, ext::TransformQuery>()(access, out);
}
inline int32_t* GetSortedToUserIndex(void* transformArray) {
  return ExternalFn<External::SortedToUser, ext::GetSortedToUserIndex>()(transformArray);
}
inline void* GetSortedTransformAccess(void* transformArray) {
  return ExternalFn<External::SortedAccess, ext::GetSortedTransformAccess>()(transformArray);
}
inline void CalculateInterpolatedLightAndOcclusionProbes(uint64_t query, const void* positions, int32_t* tetrahedra,
                                                         void* probes, void* occlusion, int32_t count) {
  ExternalFn<External::LightProbes, ext::CalculateInterpolatedLightAndOcclusionProbes>()(
      query, positions, tetrahedra, probes, occlusion, count);
}
inline void MatrixGetRotation(const void* matrix, void* outQuaternion) {
  ExternalFn<External::MatrixRotation, ext::GetRotationInjected>()(matrix, outQuaternion);
}
inline bool OcclusionTestAABB(void* context, const void* box) {
  return ExternalFn<External::OcclusionTest, ext::OcclusionTestAABBInjected>()(context, box);
}
inline int32_t ClassifyMaterialsImpl(void* s0, void* s1, void* s2, void* s3) {
  return ExternalFn<External::ClassifyImpl, ext::ClassifyMaterialsImplInjected>()(s0, s1, s2, s3);
}
inline int32_t GetGraphicsDeviceType() { return ExternalFn<External::DeviceType, ext::GetGraphicsDeviceType>()(); }

// Raises the named managed exception in the player; never returns. Should a player's abort come
// back anyway, the job stops here rather than run on with state it declared broken.
[[noreturn]] inline void Abort(const char* exceptionType, const char* message) {
  ExternalFn<External::Abort, ext::Abort>()(exceptionType, message);
  __builtin_trap();
}

// ---- The parallel-for loop: every range from the player, empty ones skipped ----
// Calls body(begin, end) for each range with begin < end; returns the last, false, answer of
// GetWorkStealingRange, which is what a parallel-for job returns.
template <typename Body>
inline bool ForEachRange(WorkStealingRanges* ranges, int32_t jobIndex, Body&& body) {
  int32_t begin = 0;
  int32_t end = 0;
  while (GetWorkStealingRange(ranges, jobIndex, &begin, &end)) {
    if (begin < end) body(begin, end);
  }
  return false;
}

// ---- Byte routines: 16 bytes at a time from the start while 16 are left, then single bytes ----
void FillBytes(void* destination, uint8_t value, uint64_t count);
void FillBytes32(void* destination, uint8_t value, uint32_t count);
void CopyBytes(void* destination, const void* source, uint64_t count);  // ascending; no overlap

// ---- Allocation through an AllocatorHandle ----
// Index below 64: the player's MallocTracked(size, alignment, allocatorArgument, 1); the caller
// says whether the whole handle or the index alone is passed. Index 64 and above: the custom
// allocator table entry of that index with an AllocatorBlock allocation request.
void* AllocateThroughHandle(AllocatorHandle handle, int32_t allocatorArgument, int32_t items, int32_t bytesPerItem,
                            uint8_t log2Alignment);
// Index below 64: FreeTracked(pointer, allocatorArgument); 64 and above: a free request to the
// table entry with the block's bytesPerItem, allocatedItems and log2Alignment.
void FreeThroughHandle(AllocatorHandle handle, int32_t allocatorArgument, void* pointer, int32_t bytesPerItem,
                       int32_t allocatedItems, uint8_t log2Alignment);

// ---- Every job of the table, with its entry form ----
#define FLARE_JOB(hash, name, entry, statics, ...) form::entry name;
#include "job_kernels/frame/JobTable.inc"
#undef FLARE_JOB

}  // namespace flare::FLARE_VARIANT
