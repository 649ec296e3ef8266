// FlareJobs library frame: flare.initialize and the dispatcher export of every job. Compiled for
// the baseline instruction set; the variants' code is reached only through the slots.
#include "job_kernels/frame/Cpu.h"
#include "job_kernels/frame/Dispatch.h"
#include "job_kernels/frame/Freestanding.h"
#include "job_kernels/frame/Initialize.h"
#include "job_kernels/frame/State.h"

namespace flare {

void* g_jobSlots[kJobCount];
void* g_externalSlots[kExternalCount];
AllocatorTableEntry* g_allocatorTable;
int32_t g_allocatorHandles[6];
uint16_t g_threadCounts16[2];
int32_t g_threadCountsRest[2];
float g_decalQuaternion[4];

void InitializeVariant(const VariantTable& variant, ExternalResolver resolver) {
  // Every binder before any statics initialiser: the statics initialisers call externals.
  for (int i = 0; i < kJobCount; ++i) variant.binders[i](resolver);
  for (int i = 0; i < kJobCount; ++i) variant.statics[i](resolver);
  variant.fillBodies(g_jobSlots);
}

const VariantTable& VariantForLevel(int level) {
  return LevelUsesAvx2(level) ? avx2::kVariant : x64_sse2::kVariant;
}

}  // namespace flare

extern "C" FLARE_EXPORT void flare_initialize(flare::ExternalResolver resolver) FLARE_SYMBOL("flare.initialize");
extern "C" void flare_initialize(flare::ExternalResolver resolver) {
  flare::InitializeVariant(flare::VariantForLevel(flare::QueryCpuLevel()), resolver);
}

// ---- Dispatchers: one export per job hash, one indirect call through the job's own slot ----
#define FLARE_JOB(hash, name, entry, statics, ...)                                                  \
  extern "C" FLARE_DISPATCH_RESULT(entry) flare_dispatch_##name FLARE_PARAMS_##entry {              \
    return reinterpret_cast<flare::form::entry*>(                                                   \
        flare::g_jobSlots[static_cast<int>(flare::JobId::name)]) FLARE_ARGS_##entry;                \
  }
#include "job_kernels/frame/JobTable.inc"
#undef FLARE_JOB
