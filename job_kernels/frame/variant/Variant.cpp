// One instruction-set variant of the library frame: per job its binder and statics initialiser
// exports, and the variant table that flare.initialize installs. Compiled once per variant.
#include "job_kernels/frame/Freestanding.h"
#include "job_kernels/frame/Job.h"

#define FLARE_CAT2(a, b) a##b
#define FLARE_CAT(a, b) FLARE_CAT2(a, b)
#define FLARE_STR2(x) #x
#define FLARE_STR(x) FLARE_STR2(x)
#define FLARE_VARIANT_SUFFIX "_" FLARE_STR(FLARE_VARIANT)
// C names of the per-variant exports (the Windows module-definition file maps them to the export
// names; the Linux build gives them their export names directly).
#define FLARE_BINDER(name) FLARE_CAT(FLARE_CAT(FLARE_CAT(flare_bind_, FLARE_VARIANT), _), name)
#define FLARE_STATICS(name) FLARE_CAT(FLARE_CAT(FLARE_CAT(flare_statics_, FLARE_VARIANT), _), name)

namespace flare::FLARE_VARIANT {

[[noreturn]] void RaiseNotBuilt(JobId id);

namespace {

}  // namespace

// A binder list: the externals a job's body and the routines it calls use, in binding order.
namespace bind {
enum : uint8_t {
  Range, ThreadCount, Malloc, Free, MallocTracked, FreeTracked, MemCpyReplicate, SharedMemory,
  RuntimeLog, HalfToFloat, FloatToHalf, GetPosition, GetRotation, GetLocalScale, GetLocalToWorld,
  SortedToUser, SortedAccess, LightProbes, MatrixRotation, OcclusionTest, ClassifyImpl, DeviceType,
  Abort, End
};
static_assert(End == kExternalCount);
}  // namespace bind

namespace {

inline void Bind(ExternalResolver resolver, const uint8_t* list) {
  for (; *list != bind::End; ++list) g_externalSlots[*list] = resolver(kExternalNames[*list]);
}

void MapAllocatorTable() {
  g_allocatorTable = static_cast<AllocatorTableEntry*>(
      GetOrCreateSharedMemory(kAllocatorTableKey, kAllocatorTableBytes, 16));
}

void SetHandleAndThreadStatics() {
  for (int32_t i = 0; i < 6; ++i) g_allocatorHandles[i] = i;
  const int32_t first = GetThreadIndexCount();
  const int32_t second = GetThreadIndexCount();
  g_threadCounts16[0] = static_cast<uint16_t>(first);
  g_threadCounts16[1] = static_cast<uint16_t>(second);
  g_threadCountsRest[0] = 0x8000 - second;
  g_threadCountsRest[1] = 0x8000 - second;
}

template <Statics kind>
void RunStatics() {
  if constexpr (kind == Statics::Table) {
    MapAllocatorTable();
  } else if constexpr (kind == Statics::HandlesThenTable) {
    SetHandleAndThreadStatics();
    MapAllocatorTable();
  } else if constexpr (kind == Statics::TableThenHandles) {
    MapAllocatorTable();
    SetHandleAndThreadStatics();
  } else if constexpr (kind == Statics::DecalQuaternion) {
    // A rotation by -90 degrees about x, as (x, y, z, w).
    g_decalQuaternion[0] = -0.7071068f;
    g_decalQuaternion[1] = 0.0f;
    g_decalQuaternion[2] = 0.0f;
    g_decalQuaternion[3] = 0.7071068f;
  }
}

// The body of a job that is not built into this library: it says so through flare_abort.
template <JobId id, typename Signature>
struct NotBuilt;
template <JobId id, typename R, typename... A>
struct NotBuilt<id, R(A...)> {
  static R Run(A...) { RaiseNotBuilt(id); }
};

}  // namespace

// The body of each job: the job's own function when JobBodies.inc names it, else NotBuilt.
template <JobId id, typename Signature>
struct Body {
  static void* Get() { return reinterpret_cast<void*>(&NotBuilt<id, Signature>::Run); }
};
#define FLARE_BODY(name)                                                       \
  template <typename Signature>                                                \
  struct Body<JobId::name, Signature> {                                        \
    static void* Get() { return reinterpret_cast<void*>(&FLARE_VARIANT::name); } \
  };
#include "job_kernels/frame/JobBodies.inc"
#undef FLARE_BODY

}  // namespace flare::FLARE_VARIANT

// ---- Binder and statics initialiser exports ----
#define FLARE_JOB(hash, name, entry, statics, ...)                                                        \
  extern "C" FLARE_EXPORT void FLARE_BINDER(name)(flare::ExternalResolver)                                \
      FLARE_SYMBOL("flare.initialize.externals." hash FLARE_VARIANT_SUFFIX);                              \
  extern "C" void FLARE_BINDER(name)(flare::ExternalResolver resolver) {                                  \
    using namespace flare::FLARE_VARIANT::bind;                                                           \
    static const uint8_t list[] = {__VA_ARGS__ __VA_OPT__(, ) End};                                       \
    flare::FLARE_VARIANT::Bind(resolver, list);                                                           \
  }                                                                                                       \
  extern "C" FLARE_EXPORT void FLARE_STATICS(name)(flare::ExternalResolver)                               \
      FLARE_SYMBOL("flare.initialize.statics." hash FLARE_VARIANT_SUFFIX);                                \
  extern "C" void FLARE_STATICS(name)(flare::ExternalResolver) {                                          \
    flare::FLARE_VARIANT::RunStatics<flare::Statics::statics>();                                          \
  }
#include "job_kernels/frame/JobTable.inc"
#undef FLARE_JOB

namespace flare::FLARE_VARIANT {

[[noreturn]] void RaiseNotBuilt(JobId id) {
  // One message per job, built at compile time: "<name> (<hash>) is not built into FlareJobs".
  static const char* const messages[kJobCount] = {
#define FLARE_JOB(hash, name, entry, statics, ...) #name " (" hash ") is not built into FlareJobs (" FLARE_STR(FLARE_VARIANT) ")",
#include "job_kernels/frame/JobTable.inc"
#undef FLARE_JOB
  };
  Abort("System.NotImplementedException", messages[static_cast<int>(id)]);
}

void FillBodies(void** slots) {
#define FLARE_JOB(hash, name, entry, statics, ...) \
  slots[static_cast<int>(JobId::name)] = Body<JobId::name, form::entry>::Get();
#include "job_kernels/frame/JobTable.inc"
#undef FLARE_JOB
}

extern const VariantTable kVariant;
const VariantTable kVariant = {
    FLARE_STR(FLARE_VARIANT),
    {
#define FLARE_JOB(hash, name, entry, statics, ...) &FLARE_BINDER(name),
#include "job_kernels/frame/JobTable.inc"
#undef FLARE_JOB
    },
    {
#define FLARE_JOB(hash, name, entry, statics, ...) &FLARE_STATICS(name),
#include "job_kernels/frame/JobTable.inc"
#undef FLARE_JOB
    },
    &FillBodies,
};

}  // namespace flare::FLARE_VARIANT
