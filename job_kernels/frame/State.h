// Library-wide state of FlareJobs: process-global, zero at load, written only by flare.initialize.
#pragma once
#include "job_kernels/frame/Abi.h"

namespace flare {

// One dispatcher slot per job (by JobId) and one slot per external, shared by both variants.
extern void* g_jobSlots[kJobCount];
extern void* g_externalSlots[kExternalCount];

// The statics that the statics initialisers set.
extern AllocatorTableEntry* g_allocatorTable;
extern int32_t g_allocatorHandles[6];  // 0, 1, 2, 3, 4, 5; jobs read only the one holding 0
extern uint16_t g_threadCounts16[2];
extern int32_t g_threadCountsRest[2];  // 0x8000 minus the second count, twice
extern float g_decalQuaternion[4];

// One instruction-set variant: per job (by JobId) its binder and statics initialiser, and a
// routine that writes every job's body into an array of slots indexed by JobId.
using InitializerFn = void (*)(ExternalResolver resolver);
struct VariantTable {
  const char* name;
  InitializerFn binders[kJobCount];
  InitializerFn statics[kJobCount];
  void (*fillBodies)(void** slots);
};

namespace x64_sse2 { extern const VariantTable kVariant; }
namespace avx2 { extern const VariantTable kVariant; }

}  // namespace flare
