// The records and function types the player and FlareJobs share. Types and constants only: no
// code, so both instruction-set variants and the common frame can include it.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace flare {

// The player's range record of a parallel-for job; jobs pass it on unchanged. The one field a job
// reads itself is the table of int32 (begin, end) pairs at byte 16, one pair per job index.
struct WorkStealingRanges {
  uint8_t playerOwned[16];
  int32_t* pairs;
};
static_assert(offsetof(WorkStealingRanges, pairs) == 16);

using ExternalResolver = void* (*)(const char* name);

// Allocator ids: low 16 bits the index, high 16 bits its version. Indices below 64 are the
// player's own allocators; 64 and above are entries of the custom allocator table.
using AllocatorHandle = uint32_t;
inline constexpr uint32_t kFirstCustomAllocator = 64;

// One request to a custom allocator, built on the caller's stack.
struct AllocatorBlock {
  void* pointer;           // in: null to allocate, else the block to free; out: the new block
  int32_t items;           // 0 asks for a free
  uint16_t index;
  uint16_t version;
  int32_t bytesPerItem;
  int32_t allocatedItems;  // items held by the block being freed; 0 when allocating
  uint8_t log2Alignment;
  uint8_t padding[7];
};
static_assert(sizeof(AllocatorBlock) == 32 && offsetof(AllocatorBlock, log2Alignment) == 24);

struct AllocatorTableEntry {
  void (*function)(void* state, AllocatorBlock* block);
  void* state;
};
static_assert(sizeof(AllocatorTableEntry) == 16);

inline constexpr uint32_t kAllocatorTableEntries = 32768;
inline constexpr uint32_t kAllocatorTableBytes = 0x80000;
inline constexpr uint64_t kAllocatorTableKey[2] = {0xedfccb8b263b8f83ull, 0};

// The player's functions, in the order of the external slot table.
enum class External : uint8_t {
  Range, ThreadCount, Malloc, Free, MallocTracked, FreeTracked, MemCpyReplicate, SharedMemory,
  RuntimeLog, HalfToFloat, FloatToHalf, GetPosition, GetRotation, GetLocalScale, GetLocalToWorld,
  SortedToUser, SortedAccess, LightProbes, MatrixRotation, OcclusionTest, ClassifyImpl, DeviceType,
  Abort, Count
};
inline constexpr int kExternalCount = static_cast<int>(External::Count);

// The names the resolver is asked for, by external slot.
inline constexpr const char* kExternalNames[kExternalCount] = {
    "Ovrix.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange",
    "Ovrix.Jobs.LowLevel.Unsafe.JobsUtility::get_ThreadIndexCount",
    "Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::Malloc",
    "Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::Free",
    "Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked",
    "Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::FreeTracked",
    "Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::MemCpyReplicate",
    "Ovrix.Flare.LowLevel.FlareCompilerService::GetOrCreateSharedMemory",
    "Ovrix.Flare.LowLevel.FlareCompilerService::RuntimeLog",
    "OvrixEngine.Mathf::HalfToFloat",
    "OvrixEngine.Mathf::FloatToHalf",
    "OvrixEngine.Jobs.TransformAccess::GetPosition",
    "OvrixEngine.Jobs.TransformAccess::GetRotation",
    "OvrixEngine.Jobs.TransformAccess::GetLocalScale",
    "OvrixEngine.Jobs.TransformAccess::GetLocalToWorldMatrix",
    "OvrixEngine.Jobs.TransformAccessArray::GetSortedToUserIndex",
    "OvrixEngine.Jobs.TransformAccessArray::GetSortedTransformAccess",
    "OvrixEngine.LightProbesQuery::CalculateInterpolatedLightAndOcclusionProbes",
    "OvrixEngine.Matrix4x4::GetRotation_Injected",
    "OvrixEngine.Rendering.BatchRendererGroup::OcclusionTestAABB_Injected",
    "OvrixEngine.Rendering.GPUDrivenProcessor::ClassifyMaterialsImpl_Injected",
    "OvrixEngine.SystemInfo::GetGraphicsDeviceType",
    "flare_abort",
};

// Signatures of the player's functions.
namespace ext {
using GetWorkStealingRange = bool (*)(WorkStealingRanges* ranges, int32_t jobIndex, int32_t* begin, int32_t* end);
using GetThreadIndexCount = int32_t (*)();
using Malloc = void* (*)(int64_t size, int32_t alignment, int32_t allocator, int32_t zero);
using Free = void (*)(void* pointer, int32_t allocator);
using MallocTracked = void* (*)(int64_t size, int32_t alignment, int32_t allocator, int32_t flag, int32_t zero);
using FreeTracked = void (*)(void* pointer, int32_t allocator);
using MemCpyReplicate = void (*)(void* dst, const void* src, int32_t bytes, int32_t count);
using GetOrCreateSharedMemory = void* (*)(const void* key128, uint32_t size, uint32_t alignment);
using RuntimeLog = void (*)(int32_t kind, int32_t level, const char* message, int32_t a, int32_t b);
using HalfToFloat = float (*)(uint16_t half);
using FloatToHalf = uint16_t (*)(float value);
using TransformQuery = void (*)(const void* access, void* out);  // position, rotation, scale, matrix
using GetSortedToUserIndex = int32_t* (*)(void* transformArray);
using GetSortedTransformAccess = void* (*)(void* transformArray);
using CalculateInterpolatedLightAndOcclusionProbes = void (*)(uint64_t query, const void* positions,
                                                              int32_t* tetrahedra, void* probes,
                                                              void* occlusion, int32_t count);
using GetRotationInjected = void (*)(const void* matrix, void* outQuaternion);
using OcclusionTestAABBInjected = bool (*)(void* context, const void* box);
using ClassifyMaterialsImplInjected = int32_t (*)(void* span0, void* span1, void* span2, void* span3);
using GetGraphicsDeviceType = int32_t (*)();
using Abort = void (*)(const char* exceptionType, const char* message);
}  // namespace ext

// How each job is entered. The dispatcher export of a job has exactly its job's form and forwards
// its arguments unchanged (floating-point and stack arguments included).
namespace form {
// Parallel-for and single-run jobs: (jobData, additionalData, patchData, ranges, jobIndex). A
// parallel-for job returns the last, false, answer of GetWorkStealingRange.
using Entry = bool(void* jobData, void* additionalData, void* patchData, WorkStealingRanges* ranges,
                   int32_t jobIndex);
using Single = Entry;
// Direct-call entries, named by result and argument list.
using Int0 = int32_t();
using Void4 = void(void*, void*, void*, void*);
using Int4 = int32_t(void*, void*, void*, void*);
using Void5 = void(void*, void*, void*, void*, void*);
using Int6 = int32_t(void*, void*, void*, void*, void*, void*);
using Void6 = void(void*, void*, void*, void*, void*, void*);
using FloatFloat6 = void(float, float, void*, void*, void*, void*, void*, void*);
using Bool10 = void(bool, void*, void*, void*, void*, void*, void*, void*, void*, void*, void*);
}  // namespace form

// Every job, in ascending order of its hash: the job's id is its dispatcher slot.
enum class JobId : uint16_t {
#define FLARE_JOB(hash, name, entry, statics, ...) name,
#include "job_kernels/frame/JobTable.inc"
#undef FLARE_JOB
  Count
};
inline constexpr int kJobCount = static_cast<int>(JobId::Count);
static_assert(kJobCount == 310);

inline constexpr const char* kJobHashes[kJobCount] = {
#define FLARE_JOB(hash, name, entry, statics, ...) hash,
#include "job_kernels/frame/JobTable.inc"
#undef FLARE_JOB
};
inline constexpr const char* kJobNames[kJobCount] = {
#define FLARE_JOB(hash, name, entry, statics, ...) #name,
#include "job_kernels/frame/JobTable.inc"
#undef FLARE_JOB
};

// What a job's statics initialiser does.
enum class Statics : uint8_t { None, Table, HandlesThenTable, TableThenHandles, DecalQuaternion };

}  // namespace flare
