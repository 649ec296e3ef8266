// The library frame, white-box: dispatch, initialisation phases, binders and statics, allocation
// through handles and the byte routines, for both variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <cstring>
#include <set>

#include "host/JobHost.h"
#include "job_kernels/frame/Dispatch.h"
#include "job_kernels/frame/Initialize.h"
#include "job_kernels/frame/State.h"
#include "job_kernels/tests/JobTableText.h"

namespace flare {
// Declares routines that exist once per variant under the same names, so that the tests can call
// both copies directly. The signatures have to agree with the definitions, or the calls will not
// link.
#define FLARE_DECLARE_VARIANT(v)                                                                            \
  namespace v {                                                                                             \
  void FillBytes(void*, uint8_t, uint64_t);                                                                 \
  void FillBytes32(void*, uint8_t, uint32_t);                                                               \
  void CopyBytes(void*, const void*, uint64_t);                                                             \
  void* AllocateThroughHandle(AllocatorHandle, int32_t, int32_t, int32_t, uint8_t);                         \
  void FreeThroughHandle(AllocatorHandle, int32_t, void*, int32_t, int32_t, uint8_t);                       \
  [[noreturn]] void RaiseNotBuilt(JobId);                                                                   \
  }
FLARE_DECLARE_VARIANT(x64_sse2)
FLARE_DECLARE_VARIANT(avx2)
}  // namespace flare

namespace {

using flare::JobId;
using host::JobHost;

// Both features are asked for, so a processor with AVX2 but no FMA counts as unable to run the
// avx2 variant.
bool HasAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

// The variants whose code may be executed here. Tests that run bodies or initialisers loop over
// this list; calling avx2 code on a processor without it would end the test program with an
// illegal instruction.
std::vector<const flare::VariantTable*> RunnableVariants() {
  std::vector<const flare::VariantTable*> v = {&flare::x64_sse2::kVariant};
  if (HasAvx2()) v.push_back(&flare::avx2::kVariant);
  return v;
}

class FrameTest : public ::testing::Test {
 protected:
  // Empties both slot tables as well as the host, so that a filled slot can only come from the
  // test itself. Some tests call this again between variants, because the slots are shared by both
  // of them.
  void SetUp() override {
    JobHost::Instance().Reset();
    std::memset(flare::g_jobSlots, 0, sizeof flare::g_jobSlots);
    std::memset(flare::g_externalSlots, 0, sizeof flare::g_externalSlots);
  }
};

// ---- Dispatch: every dispatcher reaches its own slot and forwards its arguments unchanged ----

struct Call {
  int hits = 0;
  // Sized for the longest form, Bool10, with one bool and ten pointers. Floats are kept apart in
  // the array below.
  uint64_t args[11] = {};
  float floats[2] = {};
};
// g_right belongs to the body in the slot under test, g_wrong to the bodies in the other slots.
Call g_right, g_wrong;

template <typename Signature>
struct Recorder;
// Splits a function type into result and arguments, so that one template can stand in for a job
// body of whichever form the table names.
template <typename R, typename... A>
struct Recorder<R(A...)> {
  // The sink is a template argument and not a captured value, so Record stays a plain function
  // whose address fits in a slot.
  template <Call* sink>
  static R Record(A... a) {
    ++sink->hits;
    // Integers and floats are counted separately. In FloatFloat6 the two leading floats therefore
    // do not shift the pointers, and the first pointer is still args[0].
    int i = 0, f = 0;
    // Takes its argument by value, so decltype(v) is the bare type and the comparisons below work.
    // The fold after it runs from left to right, which keeps the arguments in order.
    [[maybe_unused]] auto store = [&](auto v) {
      if constexpr (std::is_same_v<decltype(v), float>) {
        sink->floats[f++] = v;
      } else if constexpr (std::is_pointer_v<decltype(v)>) {
        sink->args[i++] = reinterpret_cast<uint64_t>(v);
      } else {
        // A negative int32_t is sign-extended here; the check for Entry casts it back to 32 bits
        // before comparing.
        sink->args[i++] = static_cast<uint64_t>(v);
      }
    };
    (store(a), ...);
    // A fixed, unusual value comes back, so that a dispatcher that drops or replaces the result of
    // its body is noticed.
    if constexpr (std::is_same_v<R, bool>) {
      return true;
    } else if constexpr (!std::is_void_v<R>) {
      return static_cast<R>(0x5EED1234);
    }
  }
};

void* P(uint64_t v) { return reinterpret_cast<void*>(v); }

// Has no general definition on purpose of coverage: a form used in the table without a
// specialisation below fails to link instead of going unchecked.
template <typename Form>
void CheckForm(Form* dispatcher);

template <>
void CheckForm<flare::form::Entry>(flare::form::Entry* d) {
  // The pointers differ from one another and use their upper halves, so swapped arguments and
  // addresses cut to 32 bits both show. They are only compared, never dereferenced.
  auto* ranges = static_cast<flare::WorkStealingRanges*>(P(0x4000000000000004));
  EXPECT_TRUE(d(P(0x1111111111111111), P(0x2222222222222222), P(0x3333333333333333), ranges, -7));
  const uint64_t expected[] = {0x1111111111111111, 0x2222222222222222, 0x3333333333333333, 0x4000000000000004};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g_right.args[i], expected[i]) << i;
  EXPECT_EQ(static_cast<int32_t>(g_right.args[4]), -7);
}
template <>
void CheckForm<flare::form::Int0>(flare::form::Int0* d) {
  EXPECT_EQ(d(), 0x5EED1234);
}
// Shared check for the forms that take nothing but pointers. The values differ in the top digit
// and in the low bits: 0x1000000000000008 for the first argument, 0x2000000000000018 for the
// second.
template <int N, typename Form, typename... Extra>
void CheckPointers(Form* d) {
  uint64_t v[N];
  for (int i = 0; i < N; ++i) v[i] = 0x1000000000000000ull * (i + 1) + 0x10 * i + 8;
  // Expands the array into N separate arguments, since the dispatcher takes a fixed list and not
  // an array.
  auto call = [&]<size_t... I>(std::index_sequence<I...>) { return d(P(v[I])...); };
  // The result type decides whether there is something to compare: the Void forms are only called,
  // the Int forms must hand back the recorder's value.
  if constexpr (std::is_void_v<decltype(call(std::make_index_sequence<N>()))>) {
    call(std::make_index_sequence<N>());
  } else {
    EXPECT_EQ(call(std::make_index_sequence<N>()), 0x5EED1234);
  }
  for (int i = 0; i < N; ++i) EXPECT_EQ(g_right.args[i], v[i]) << i;
}
template <>
void CheckForm<flare::form::Void4>(flare::form::Void4* d) { CheckPointers<4>(d); }
template <>
void CheckForm<flare::form::Int4>(flare::form::Int4* d) { CheckPointers<4>(d); }
template <>
void CheckForm<flare::form::Void5>(flare::form::Void5* d) { CheckPointers<5>(d); }
template <>
void CheckForm<flare::form::Void6>(flare::form::Void6* d) { CheckPointers<6>(d); }
template <>
void CheckForm<flare::form::Int6>(flare::form::Int6* d) { CheckPointers<6>(d); }
template <>
void CheckForm<flare::form::FloatFloat6>(flare::form::FloatFloat6* d) {
  d(1.5f, -0.0f, P(1), P(2), P(3), P(4), P(0xFFFFFFFFFFFFFFF5), P(0x8000000000000006));
  EXPECT_EQ(g_right.floats[0], 1.5f);
  // -0.0f equals 0.0f, so the comparison alone would miss a lost sign; signbit catches it.
  EXPECT_TRUE(std::signbit(g_right.floats[1]) && g_right.floats[1] == 0.0f);
  const uint64_t expected[] = {1, 2, 3, 4, 0xFFFFFFFFFFFFFFF5, 0x8000000000000006};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(g_right.args[i], expected[i]) << i;
}
template <>
void CheckForm<flare::form::Bool10>(flare::form::Bool10* d) {
  d(true, P(11), P(12), P(13), P(14), P(15), P(16), P(17), P(18), P(19), P(0xABCDEF0123456789));
  // The bool takes args[0], which moves the pointers up by one: P(11) is found in args[1], the
  // expected 10 + 1. Only the low byte of the bool is compared.
  EXPECT_EQ(g_right.args[0] & 0xFF, 1u);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(g_right.args[i], 10u + i) << i;
  EXPECT_EQ(g_right.args[10], 0xABCDEF0123456789u);
}

// Calls the dispatcher of `id` with distinctive arguments; checks what the body in the slot saw.
void CallDispatcher(JobId id) {
  switch (id) {
// Turns each row of the table into one case. The row's form picks both the recorder signature and
// the CheckForm specialisation, and the trailing arguments of the row are ignored.
#define FLARE_JOB(hash, name, entry, statics, ...)                                                           \
  case JobId::name: {                                                                                        \
    void* right = reinterpret_cast<void*>(&Recorder<flare::form::entry>::Record<&g_right>);                  \
    void* wrong = reinterpret_cast<void*>(&Recorder<flare::form::entry>::Record<&g_wrong>);                  \
    for (void*& slot : flare::g_jobSlots) slot = wrong;                                                      \
    flare::g_jobSlots[static_cast<int>(id)] = right;                                                         \
    CheckForm<flare::form::entry>(&flare_dispatch_##name);                                                  \
    break;                                                                                                   \
  }
#include "job_kernels/frame/JobTable.inc"
#undef FLARE_JOB
    default:
      FAIL();
  }
}

TEST_F(FrameTest, EveryDispatcherReachesItsOwnSlotAndForwardsItsArguments) {
  for (int i = 0; i < flare::kJobCount; ++i) {
    SCOPED_TRACE(flare::kJobNames[i]);
    // Cleared for each job, because the hit counts are compared with exactly 1 and 0.
    g_right = {};
    g_wrong = {};
    CallDispatcher(static_cast<JobId>(i));
    EXPECT_EQ(g_right.hits, 1);
    EXPECT_EQ(g_wrong.hits, 0);
  }
}

TEST_F(FrameTest, CompiledTableMatchesTheTableFile) {
  const auto rows = ReadJobTable();
  // Stops the test on a wrong count, since the loop below indexes rows without checking.
  ASSERT_EQ(rows.size(), 310u);
  for (int i = 0; i < flare::kJobCount; ++i) {
    EXPECT_EQ(rows[i].hash, flare::kJobHashes[i]);
    EXPECT_EQ(rows[i].name, flare::kJobNames[i]);
    // Strictly increasing hashes prove two things at once: the table is sorted and no hash occurs
    // twice.
    if (i > 0) {
      EXPECT_LT(rows[i - 1].hash, rows[i].hash);
    }
  }
  EXPECT_EQ(rows.front().hash, "0063ba5b45275ca9b00bc182b6f985c6");
  EXPECT_EQ(rows.back().hash, "fe94adc3e1954b74296f25eabda1c03b");
  // The counts add up with the list of direct-call jobs below: 265 Entry + 33 Single + 12 direct =
  // 310 rows. A job added or changed in form has to be reflected here.
  std::map<std::string, int> entries;
  for (const auto& r : rows) ++entries[r.entry];
  EXPECT_EQ(entries["Entry"], 265);
  EXPECT_EQ(entries["Single"], 33);
  // Each direct-call job's argument list.
  const std::map<std::string, std::string> direct = {
      {"ReturnZeroJob", "Int0"},          {"ReturnOneJob", "Int0"},
      {"CollectChangedIdsJob", "Void4"},  {"RemoveFromMultiHashMapJob", "Int4"},
      {"FindRenderersByIdsJob", "Void4"}, {"ClassifyMaterialsJob", "Void5"},
      {"GetOrAllocateIdsJob", "Int6"},    {"FreeRendererInstancesJob", "Void6"},
      {"ReleaseDrawBatchesJob", "Void6"}, {"CullingSetupJob", "FloatFloat6"},
      {"ProcessRendererMaterialsJob", "Bool10"}, {"UpdateInstanceIdsJob", "Bool10"}};
  for (const auto& r : rows)
    if (r.entry != "Entry" && r.entry != "Single") {
      // at() throws for a name that is not in the list, so a new direct-call job fails the test
      // until it is added.
      EXPECT_EQ(direct.at(r.name), r.entry) << r.name;
    }
  // 274 without statics + 35 that map the table + 1 quaternion = 310. The 35 and the 10 + 2 = 12
  // with handles come back in the initialisation test as numbers of external calls.
  std::map<std::string, int> statics;
  for (const auto& r : rows) ++statics[r.statics];
  EXPECT_EQ(statics["None"], 274);
  EXPECT_EQ(statics["Table"] + statics["HandlesThenTable"] + statics["TableThenHandles"], 35);
  EXPECT_EQ(statics["HandlesThenTable"], 10);
  EXPECT_EQ(statics["TableThenHandles"], 2);
  EXPECT_EQ(statics["DecalQuaternion"], 1);
}

// ---- Initialisation ----

// The statics phase must find every external bound and no dispatcher slot filled yet.
int g_slotsFilledDuringStatics;
int g_externalsMissingDuringStatics;
// Stands in for the real external during the statics phase. It is called while that phase runs, so
// it can see the slot tables as an initialiser would find them, and then passes the request on.
void* SharedMemoryWatchingSlots(const void* key, uint32_t size, uint32_t alignment) {
  for (void* slot : flare::g_jobSlots) g_slotsFilledDuringStatics += slot != nullptr;
  for (void* slot : flare::g_externalSlots) g_externalsMissingDuringStatics += slot == nullptr;
  // Fetched from the host and not from the slot: the slot holds this very function, and calling
  // through it would recurse.
  auto real = reinterpret_cast<void* (*)(const void*, uint32_t, uint32_t)>(
      JobHost::ExternalFor("Ovrix.Flare.LowLevel.FlareCompilerService::GetOrCreateSharedMemory"));
  return real(key, size, alignment);
}
// Answers like the host except for one name, for which it hands out the watcher. The host is still
// asked first, so the request appears in its event log.
void* WatchingResolver(const char* name) {
  void* answer = JobHost::Resolve(name);
  if (std::string(name) == "Ovrix.Flare.LowLevel.FlareCompilerService::GetOrCreateSharedMemory")
    return reinterpret_cast<void*>(&SharedMemoryWatchingSlots);
  return answer;
}

// Follows the phases from outside: the watcher samples the slots in the middle of the run, the
// event log gives the order of requests and calls, and the tables are compared with the expected
// contents afterwards.
TEST_F(FrameTest, InitialisationRunsBindersThenStaticsThenFillsSlots) {
  JobHost& host = JobHost::Instance();
  for (const flare::VariantTable* v : RunnableVariants()) {
    SCOPED_TRACE(v->name);
    // Needed for each variant: job slots left filled by the previous round would be counted as
    // filled too early.
    SetUp();
    g_slotsFilledDuringStatics = g_externalsMissingDuringStatics = 0;
    flare::InitializeVariant(*v, &WatchingResolver);
    EXPECT_EQ(g_slotsFilledDuringStatics, 0);
    EXPECT_EQ(g_externalsMissingDuringStatics, 0);
    const auto events = host.EventLog();
    // Binders ask for names only; the statics phase calls externals only after the last name.
    auto lastResolve = std::find_if(events.rbegin(), events.rend(),
                                    [](const std::string& e) { return e.rfind("resolve ", 0) == 0; });
    // Events that are not a resolve are calls of externals. Finding none would make the order
    // check meaningless, so the test stops in that case.
    auto firstCall = std::find_if(events.begin(), events.end(),
                                  [](const std::string& e) { return e.rfind("resolve ", 0) != 0; });
    ASSERT_NE(firstCall, events.end());
    // base() of the reverse iterator lies one past the last resolve. In a proper log with 5
    // resolves both distances are 5, and 5 < 6 holds; a resolve at index 6, after the first call
    // at 5, gives 7 < 6 and fails.
    EXPECT_LT(std::distance(events.begin(), lastResolve.base()), std::distance(events.begin(), firstCall) + 1);
    // 35 table mappings, 12 statics initialisers that read the thread count twice.
    EXPECT_EQ(std::count(events.begin(), events.end(), "GetOrCreateSharedMemory"), 35);
    EXPECT_EQ(std::count(events.begin(), events.end(), "get_ThreadIndexCount"), 24);
    // The expected bodies are asked from the variant itself, so the comparison shows that each
    // slot got the body of the same index and of this variant.
    void* bodies[flare::kJobCount];
    v->fillBodies(bodies);
    for (int i = 0; i < flare::kJobCount; ++i) EXPECT_EQ(flare::g_jobSlots[i], bodies[i]) << flare::kJobNames[i];
    // The statics.
    EXPECT_EQ(flare::g_allocatorTable, reinterpret_cast<flare::AllocatorTableEntry*>(host.CustomAllocatorTable()));
    for (int e = 0; e < flare::kExternalCount; ++e) {
      // This slot holds the watcher and not the host's function, so it is left out of the
      // comparison.
      if (e != static_cast<int>(flare::External::SharedMemory)) {
        EXPECT_EQ(flare::g_externalSlots[e], JobHost::ExternalFor(flare::kExternalNames[e])) << flare::kExternalNames[e];
      }
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(flare::g_allocatorHandles[i], i);
    EXPECT_EQ(flare::g_threadCounts16[0], 8);
    EXPECT_EQ(flare::g_threadCounts16[1], 8);
    // The two counts complement each other: 8 + (0x8000 - 8) = 0x8000.
    EXPECT_EQ(flare::g_threadCountsRest[0], 0x8000 - 8);
    EXPECT_EQ(flare::g_threadCountsRest[1], 0x8000 - 8);
    EXPECT_EQ(flare::g_decalQuaternion[0], -0.7071068f);
    EXPECT_EQ(flare::g_decalQuaternion[3], 0.7071068f);
    // The mapping requests must agree in key, size and alignment, because the initialisers of many
    // jobs fill the same g_allocatorTable.
    for (const auto& call : host.SharedMemoryCalls()) {
      EXPECT_EQ(call.key[0], 0xedfccb8b263b8f83u);
      EXPECT_EQ(call.key[1], 0u);
      EXPECT_EQ(call.size, 0x80000u);
      EXPECT_EQ(call.alignment, 16u);
    }
  }
}

// Initialising twice must be harmless: the slots are copied after the first run and compared after
// the second.
TEST_F(FrameTest, SecondInitialisationLeavesEverySlotAsItWas) {
  for (const flare::VariantTable* v : RunnableVariants()) {
    SCOPED_TRACE(v->name);
    SetUp();
    flare::InitializeVariant(*v, &JobHost::Resolve);
    std::vector<void*> jobs(flare::g_jobSlots, flare::g_jobSlots + flare::kJobCount);
    std::vector<void*> externals(flare::g_externalSlots, flare::g_externalSlots + flare::kExternalCount);
    void* table = flare::g_allocatorTable;
    flare::InitializeVariant(*v, &JobHost::Resolve);
    EXPECT_EQ(std::vector<void*>(flare::g_jobSlots, flare::g_jobSlots + flare::kJobCount), jobs);
    EXPECT_EQ(std::vector<void*>(flare::g_externalSlots, flare::g_externalSlots + flare::kExternalCount), externals);
    EXPECT_EQ(flare::g_allocatorTable, table);
    // 2 x 35: the second run asks for the mapping again and does not skip the statics because the
    // table is already set.
    EXPECT_EQ(JobHost::Instance().SharedMemoryCalls().size(), 70u);
  }
}

TEST_F(FrameTest, NullAnswerForOneNameLetsInitialisationComplete) {
  JobHost& host = JobHost::Instance();
  // A name the host cannot answer must not stop the binders. The null is stored in that one slot,
  // while the remaining externals, the job slots and the allocator table are filled as usual.
  host.AnswerNullFor("OvrixEngine.SystemInfo::GetGraphicsDeviceType");
  flare::InitializeVariant(flare::x64_sse2::kVariant, &JobHost::Resolve);
  for (int e = 0; e < flare::kExternalCount; ++e) {
    if (e == static_cast<int>(flare::External::DeviceType)) {
      EXPECT_EQ(flare::g_externalSlots[e], nullptr);
    } else {
      EXPECT_EQ(flare::g_externalSlots[e], JobHost::ExternalFor(flare::kExternalNames[e])) << flare::kExternalNames[e];
    }
  }
  for (void* slot : flare::g_jobSlots) EXPECT_NE(slot, nullptr);
  EXPECT_NE(flare::g_allocatorTable, nullptr);
}

TEST_F(FrameTest, BindersAskForTheTableListsInOrderInBothVariants) {
  JobHost& host = JobHost::Instance();
  const auto rows = ReadJobTable();
  // Counts the lists that begin with flare_abort; see the check after the loop.
  int abortFirst = 0;
  for (int i = 0; i < flare::kJobCount; ++i) {
    std::vector<std::string> expected;
    for (const auto& b : rows[i].binds) {
      // The table file uses short names, the resolver full ones. Both lists run in the same order,
      // so the position in one is the index in the other.
      const auto& shorts = ExternalShortNames();
      const auto at = std::find(shorts.begin(), shorts.end(), b);
      ASSERT_NE(at, shorts.end()) << b;
      expected.push_back(JobHost::ExternalNames()[at - shorts.begin()]);
    }
    abortFirst += !expected.empty() && expected.front() == "flare_abort";
    for (const flare::VariantTable* v : {&flare::x64_sse2::kVariant, &flare::avx2::kVariant}) {
      // Cleared before each binder, so that the comparison covers this binder's requests alone.
      // Vectors are compared, so order and repeats count too.
      host.ClearResolvedNames();
      v->binders[i](&JobHost::Resolve);  // binders are plain stores: safe on any processor
      EXPECT_EQ(host.ResolvedNames(), expected) << rows[i].name << " " << v->name;
    }
  }
  // Keeps the test from passing on a table in which no list begins with flare_abort.
  EXPECT_GT(abortFirst, 0);
  // A statics initialiser calls only externals that its own job's binder binds.
  auto bound = [](const JobRow& r, const char* e) { return std::find(r.binds.begin(), r.binds.end(), e) != r.binds.end(); };
  for (const auto& r : rows) {
    // Parallel-for jobs ask for ranges; single-run and direct-call jobs never do.
    EXPECT_EQ(bound(r, "Range"), r.entry == "Entry") << r.name;
    // Initialisers that map the allocator table call the shared-memory external, and those that
    // also write the handles read the thread count. Without the binding they would call through an
    // empty slot if their job's binder were the only one to run.
    if (r.statics != "None" && r.statics != "DecalQuaternion") {
      EXPECT_TRUE(bound(r, "SharedMemory")) << r.name;
    }
    // Finds both HandlesThenTable and TableThenHandles.
    if (r.statics.find("Handles") != std::string::npos) {
      EXPECT_TRUE(bound(r, "ThreadCount")) << r.name;
    }
  }
}

// What the jobs' descriptions say their binders bind: the externals each body and its routines
// use (no more), flare_abort first wherever it is bound, and a name for every job but one.
TEST_F(FrameTest, BinderListsBindWhatTheirJobsUse) {
  const auto rows = ReadJobTable();
  using Names = std::set<std::string>;
  // Expected externals per job, as sets: the comparison below is exact, so a missing name fails as
  // much as a surplus one, but order plays no part. When a body starts or stops using an external,
  // its row here has to change together with the table.
  const std::map<std::string, Names> uses = {
      {"NmsSelectedIndicesJob", {}},
      // No external called: flare_abort alone.
      {"DecalCullJob", {"Abort"}}, {"ReturnZeroJob", {"Abort"}}, {"ReturnOneJob", {"Abort"}},
      {"EmptyJob", {"Abort"}}, {"CopyJob", {"Abort"}}, {"ClearJob", {"Abort"}},
      {"ResizeNearestTablesJob", {"Abort"}},
      {"LodCrossFadeJob", {"Range"}},
      {"AddFloatJob", {"Abort", "Range"}}, {"WhereJob", {"Abort", "Range"}}, {"LrnJob", {"Abort", "Range"}},
      {"RoiAlignJob", {"Abort", "Range"}}, {"NmsBoxIouJob", {"Abort", "Range"}},
      {"HeightGridMeshJob", {"Abort", "Range"}}, {"LodGroupDataJob", {"Abort", "Range"}},
      {"LightProbeUpdateJob", {"Abort", "Range", "LightProbes"}},
      // Lights have no box to rotate; only the box tile kernel and the tile bits take scratch.
      {"LightDepthRangeJob", {"Abort", "Range"}},
      {"ProbeBoxDepthRangeJob", {"Abort", "Range", "MatrixRotation"}},
      {"LightTileRangesJob", {"Abort", "Range", "MatrixRotation", "MallocTracked", "FreeTracked"}},
      {"LightTileBitsJob", {"Abort", "Range", "MallocTracked", "FreeTracked"}},
      {"LightZBinJob", {"Abort", "Range"}},
      {"DecalTransformJob",
       {"Abort", "GetPosition", "GetRotation", "GetLocalScale", "GetLocalToWorld", "SortedToUser", "SortedAccess",
        "Range"}},
      {"HalfToFloatJob", {"Range", "HalfToFloat"}}, {"FloatToHalfJob", {"Range", "FloatToHalf"}},
      {"MatMulJob", {"Range", "Malloc"}}, {"FreeBuffersJob", {"Free"}}, {"ReplicateFillJob", {"MemCpyReplicate"}},
      {"AllocateCullingOutputJob", {"Malloc"}}, {"InstanceCullingJob", {"Range", "OcclusionTest"}},
      // Map adds through HashMapTryAdd scan the other threads' free lists: the thread count. Removal,
      // lookups, set adds and list appends do not ask for it.
      {"GetOrAllocateIdsJob", {"ThreadCount", "MallocTracked", "FreeTracked", "SharedMemory"}},
      {"RemoveFromMultiHashMapJob", {"MallocTracked", "FreeTracked", "SharedMemory"}},
      {"CollectChangedIdsJob", {"MallocTracked", "FreeTracked", "SharedMemory"}},
      {"FindRenderersByIdsJob", {"MallocTracked", "FreeTracked", "SharedMemory"}},
      {"FreeRendererInstancesJob", {"MallocTracked", "FreeTracked", "SharedMemory"}},
      {"PrefixSumGrowListJob", {"MallocTracked", "FreeTracked", "SharedMemory"}},
  };
  // Counts the rows of the list above that were found in the table.
  size_t checked = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto at = uses.find(r.name);
    if (at != uses.end()) {
      EXPECT_EQ(Names(r.binds.begin(), r.binds.end()), at->second);
      ++checked;
    }
    // A set drops repeats, so a smaller size than the list's means that a name occurs twice.
    EXPECT_EQ(Names(r.binds.begin(), r.binds.end()).size(), r.binds.size()) << "a name bound twice";
    EXPECT_EQ(r.binds.empty(), r.name == "NmsSelectedIndicesJob");
    const auto abort = std::find(r.binds.begin(), r.binds.end(), "Abort");
    // A job need not bind flare_abort, but where it does, the name has to lead the list.
    if (abort != r.binds.end()) {
      EXPECT_EQ(abort, r.binds.begin()) << "flare_abort is bound first";
    }
  }
  // A misspelt or renamed job in the list would otherwise just never be looked up, and its
  // expectation would be lost without a failure.
  EXPECT_EQ(checked, uses.size());
}

TEST_F(FrameTest, NotBuiltJobRaisesThroughAbortNamingItself) {
  // What the body of a job without a FLARE_BODY line does, in each variant: it raises through
  // flare_abort with a message naming the job, its hash and the variant. Every job of the table has
  // a body, so the job named here stands for one that would not.
  struct Variant {
    const flare::VariantTable* table;
    // The function is called directly and not through a job slot, since the slot of the named job
    // holds its real body.
    void (*raise)(JobId);
  } variants[] = {{&flare::x64_sse2::kVariant, &flare::x64_sse2::RaiseNotBuilt},
                  {&flare::avx2::kVariant, &flare::avx2::RaiseNotBuilt}};
  for (const Variant& v : variants) {
    // Checked here because the array names both variants regardless of the processor.
    if (v.table == &flare::avx2::kVariant && !HasAvx2()) continue;
    // Fills the slot of flare_abort, through which the message travels. The host turns the abort
    // into a JobAbort exception, which is what the catch below receives.
    flare::InitializeVariant(*v.table, &JobHost::Resolve);
    try {
      v.raise(JobId::ReleaseDrawBatchesJob);
      ADD_FAILURE() << "the not-built body returned";
    } catch (const host::JobAbort& a) {
      EXPECT_EQ(a.type, "System.NotImplementedException");
      EXPECT_EQ(a.message, std::string("ReleaseDrawBatchesJob (7f9c693efd613feefc88a26bf6938ff5) is not built into "
                                       "FlareJobs (") + v.table->name + ")");
    }
  }
}

// ---- Allocation through a handle, and the byte routines ----

TEST_F(FrameTest, AllocationThroughHandlesReachesTheRightAllocator) {
  JobHost& host = JobHost::Instance();
  // Once is enough for both variants: the allocator table and the external slots belong to flare
  // itself and not to a variant's namespace.
  flare::InitializeVariant(flare::x64_sse2::kVariant, &JobHost::Resolve);
  host.RegisterRecordingAllocator(70);
  struct Variant {
    void* (*allocate)(flare::AllocatorHandle, int32_t, int32_t, int32_t, uint8_t);
    void (*release)(flare::AllocatorHandle, int32_t, void*, int32_t, int32_t, uint8_t);
  };
  // Pairs allocate and release of the same variant, so that both rounds run the same checks.
  std::vector<Variant> variants = {{&flare::x64_sse2::AllocateThroughHandle, &flare::x64_sse2::FreeThroughHandle}};
  if (HasAvx2()) variants.push_back({&flare::avx2::AllocateThroughHandle, &flare::avx2::FreeThroughHandle});
  for (const Variant& v : variants) {
    // Starts the round with empty records, because the checks below count requests from zero. The
    // recording allocator is registered again after the reset.
    host.Reset();
    host.RegisterRecordingAllocator(70);
    // The low 16 bits hold the index and the upper 16 the version: (3 << 16) | 70 is index 70,
    // version 3, which the request below must show separately.
    const flare::AllocatorHandle custom = (3u << 16) | 70u;
    // Five items of 12 bytes, with the alignment given as a power of two: 6 means 64 bytes.
    void* block = v.allocate(custom, static_cast<int32_t>(custom), 5, 12, 6);
    ASSERT_EQ(host.CustomRequests().size(), 1u);
    const auto request = host.CustomRequests()[0];
    EXPECT_EQ(request.pointer, block);  // the block the entry returned is the one the caller gets
    EXPECT_EQ(request.items, 5);
    EXPECT_EQ(request.index, 70);
    EXPECT_EQ(request.version, 3);
    EXPECT_EQ(request.bytesPerItem, 12);
    EXPECT_EQ(request.allocatedItems, 0);
    EXPECT_EQ(request.log2Alignment, 6);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    // The two sizes change places here: allocation takes the item count before the item size,
    // release the item size before the count. Both are int32_t, so a mix-up compiles.
    v.release(custom, static_cast<int32_t>(custom), block, 12, 5, 6);
    ASSERT_EQ(host.CustomRequests().size(), 2u);
    // A release reaches the custom allocator as a second request on the same block, with 0 items
    // wanted and the former count of 5 in allocatedItems.
    EXPECT_EQ(host.CustomRequests()[1].pointer, block);
    EXPECT_EQ(host.CustomRequests()[1].items, 0);
    EXPECT_EQ(host.CustomRequests()[1].allocatedItems, 5);
    // The custom path must not touch the host's own allocator.
    EXPECT_TRUE(host.Allocations().empty());

    // Index 4 was not registered as a custom allocator, so the request goes to the host's own one.
    // The second argument is then the plain allocator number 4, without the version.
    const flare::AllocatorHandle own = (1u << 16) | 4u;
    void* mine = v.allocate(own, 4, 3, 8, 6);
    ASSERT_EQ(host.Allocations().size(), 1u);
    // 3 items x 8 bytes = 24, and 1 << 6 = 64 for the alignment: the host receives bytes, not
    // items and exponents.
    EXPECT_EQ(host.Allocations()[0].size, 24);
    EXPECT_EQ(host.Allocations()[0].alignment, 64);
    EXPECT_EQ(host.Allocations()[0].allocator, 4);
    EXPECT_EQ(host.Allocations()[0].flag, 1);
    v.release(own, 4, mine, 8, 3, 6);
    // The release has to reach the allocator the block came from; otherwise it would stay live or
    // be listed as an error.
    EXPECT_EQ(host.LiveBlocks(), 0u);
    EXPECT_TRUE(host.AllocatorErrors().empty());
  }
}

TEST_F(FrameTest, ByteRoutinesTouchExactlyTheirRange) {
  using Fill = void (*)(void*, uint8_t, uint64_t);
  using Fill32 = void (*)(void*, uint8_t, uint32_t);
  using Copy = void (*)(void*, const void*, uint64_t);
  struct Routines {
    Fill fill;
    Fill32 fill32;
    Copy copy;
  };
  std::vector<Routines> variants = {{&flare::x64_sse2::FillBytes, &flare::x64_sse2::FillBytes32, &flare::x64_sse2::CopyBytes}};
  if (HasAvx2()) variants.push_back({&flare::avx2::FillBytes, &flare::avx2::FillBytes32, &flare::avx2::CopyBytes});
  for (const Routines& r : variants) {
    // The counts lie around 16 and 32, where a routine that works in wide steps changes its path;
    // 0 must write nothing, and 100 needs several steps and a remainder.
    for (uint32_t count : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
      // Offset 3 moves the destination by an odd number of bytes, so at least one of the two
      // starts is unaligned.
      for (uint32_t offset : {0u, 3u}) {
        SCOPED_TRACE(testing::Message() << "count " << count << " offset " << offset);
        // At least 16 filler bytes lie before the range. The longest range ends at 16 + 3 + 100 =
        // 119, which leaves 41 behind it to show an overrun.
        std::vector<uint8_t> a(160, 0x55), b(160, 0x55), c(160, 0x55), src(160);
        // 7 is odd, so i * 7 + 1 does not repeat within 256 bytes; the 160 source bytes all
        // differ, and a copy shifted by one byte is noticed.
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
        r.fill(a.data() + 16 + offset, 0xA7, count);
        r.fill32(b.data() + 16 + offset, 0xA7, count);
        // The source starts at 5 and the destination at 16 or 19, so the two are never equally
        // aligned.
        r.copy(c.data() + 16 + offset, src.data() + 5, count);
        for (size_t i = 0; i < a.size(); ++i) {
          // For offset 3 and count 17 the range is bytes 19 to 35; byte 19 must then hold src[5],
          // the first byte copied.
          const bool inside = i >= 16 + offset && i < 16 + offset + count;
          EXPECT_EQ(a[i], inside ? 0xA7 : 0x55) << i;
          EXPECT_EQ(b[i], inside ? 0xA7 : 0x55) << i;
          EXPECT_EQ(c[i], inside ? src[5 + i - 16 - offset] : 0x55) << i;
        }
      }
    }
  }
}

}  // namespace
