// FlareJobs library frame: flare.initialize and the dispatcher export of every job. Compiled for
// the baseline instruction set; the variants' code is reached only through the slots.
#include "job_kernels/frame/Cpu.h"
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
#define FLARE_PARAMS_Entry (void* a0, void* a1, void* a2, flare::WorkStealingRanges* a3, int32_t a4)
#define FLARE_ARGS_Entry (a0, a1, a2, a3, a4)
#define FLARE_PARAMS_Single FLARE_PARAMS_Entry
#define FLARE_ARGS_Single FLARE_ARGS_Entry
#define FLARE_PARAMS_Int0 ()
#define FLARE_ARGS_Int0 ()
#define FLARE_PARAMS_Void4 (void* a0, void* a1, void* a2, void* a3)
#define FLARE_ARGS_Void4 (a0, a1, a2, a3)
#define FLARE_PARAMS_Int4 FLARE_PARAMS_Void4
#define FLARE_ARGS_Int4 FLARE_ARGS_Void4
#define FLARE_PARAMS_Void5 (void* a0, void* a1, void* a2, void* a3, void* a4)
#define FLARE_ARGS_Void5 (a0, a1, a2, a3, a4)
#define FLARE_PARAMS_Void6 (void* a0, void* a1, void* a2, void* a3, void* a4, void* a5)
#define FLARE_ARGS_Void6 (a0, a1, a2, a3, a4, a5)
#define FLARE_PARAMS_Int6 FLARE_PARAMS_Void6
#define FLARE_ARGS_Int6 FLARE_ARGS_Void6
#define FLARE_PARAMS_FloatFloat6 (float f0, float f1, void* a0, void* a1, void* a2, void* a3, void* a4, void* a5)
#define FLARE_ARGS_FloatFloat6 (f0, f1, a0, a1, a2, a3, a4, a5)
#define FLARE_PARAMS_Bool10 \
  (bool b0, void* a0, void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8, void* a9)
#define FLARE_ARGS_Bool10 (b0, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9)

namespace flare {
template <typename Signature>
struct ResultOf;
template <typename R, typename... A>
struct ResultOf<R(A...)> {
  using Type = R;
};
}  // namespace flare

#define FLARE_JOB(hash, name, entry, statics, ...)                                                          \
  extern "C" FLARE_EXPORT flare::ResultOf<flare::form::entry>::Type flare_dispatch_##name FLARE_PARAMS_##entry \
      FLARE_SYMBOL(hash);                                                                                   \
  extern "C" flare::ResultOf<flare::form::entry>::Type flare_dispatch_##name FLARE_PARAMS_##entry {         \
    return reinterpret_cast<flare::form::entry*>(                                                           \
        flare::g_jobSlots[static_cast<int>(flare::JobId::name)]) FLARE_ARGS_##entry;                        \
  }
#include "job_kernels/frame/JobTable.inc"
#undef FLARE_JOB
