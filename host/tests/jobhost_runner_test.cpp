// The job host as a player: ranges handed out once over all workers, captured aborts, tracking
// allocators, shared memory, the resolver and the engine fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "host/JobHost.h"

namespace {

using host::JobHost;
using host::RangePolicy;

using RangeFn = bool (*)(void*, int32_t, int32_t*, int32_t*);
// Looks the function up by its engine name, so the jobs below reach the host by the same route as
// compiled library code.
RangeFn Range() {
  return reinterpret_cast<RangeFn>(JobHost::ExternalFor("Ovrix.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange"));
}

// A parallel-for job as the library writes one: counts each index it is given.
bool CountingJob(void* data, void*, void*, void* ranges, int32_t jobIndex) {
  auto* counts = static_cast<std::atomic<int>*>(data);
  int32_t begin = 0, end = 0;
  bool more;
  // The loop ends when the host answers false, so the job returns false. An empty range passes
  // through the inner loop without counting anything, and the counters are atomic because the
  // workers share them.
  while ((more = Range()(ranges, jobIndex, &begin, &end)))
    for (int32_t i = begin; i < end; ++i) ++counts[i];
  return more;
}

class JobHostTest : public ::testing::Test {
 protected:
  // The host is a single shared instance, so logs, scripted answers and live blocks from an
  // earlier test must be cleared first.
  void SetUp() override { JobHost::Instance().Reset(); }
};

// Checks each policy from two sides: the counters show what the jobs did with the indices, and the
// recorded ranges show what the host gave out.
TEST_F(JobHostTest, EveryPolicyHandsOutEachIndexOnce) {
  struct Case {
    RangePolicy policy;
    int workers;
    int32_t chunk;
    uint32_t seed;
    int32_t length;
  };
  // The lengths include ones that do not divide evenly, such as 1000 in chunks of 64 (15 full
  // chunks and 40 left over), and 5 indices for 3 workers.
  const Case cases[] = {{RangePolicy::OneRange, 1, 0, 0, 100},     {RangePolicy::OneRange, 4, 0, 0, 100},
                        {RangePolicy::SmallRanges, 4, 1, 0, 257},  {RangePolicy::SmallRanges, 8, 64, 0, 1000},
                        {RangePolicy::RandomSplits, 6, 0, 3, 999}, {RangePolicy::RandomSplits, 3, 0, 11, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "policy " << static_cast<int>(c.policy) << " workers " << c.workers);
    // Atomics cannot be copied or moved, so the vector is built at its final size, with each
    // counter at zero.
    std::vector<std::atomic<int>> counts(c.length);
    host::RunOptions options;
    options.policy = c.policy;
    options.workers = c.workers;
    options.chunk = c.chunk;
    options.seed = c.seed;
    const auto run = JobHost::Instance().RunParallelFor(&CountingJob, counts.data(), c.length, options);
    // A 0 here would be a lost index and a 2 one handed out twice.
    for (int32_t i = 0; i < c.length; ++i) ASSERT_EQ(counts[i].load(), 1) << i;
    EXPECT_TRUE(run.aborts.empty());
    // Each worker's return is recorded, also when it got no range.
    EXPECT_EQ(run.returned.size(), static_cast<size_t>(c.workers));
    int64_t handed = 0;
    for (const auto& r : run.ranges) {
      EXPECT_LE(r.begin, r.end);
      EXPECT_GE(r.jobIndex, 0);
      EXPECT_LT(r.jobIndex, c.workers);
      handed += r.end - r.begin;
    }
    // The lengths must add up to the whole: overlapping ranges would give more, gaps less.
    EXPECT_EQ(handed, c.length);
    // A single range goes out in total, not one per worker, so with 4 workers three of them get
    // nothing.
    if (c.policy == RangePolicy::OneRange) {
      EXPECT_EQ(run.ranges.size(), 1u);
    }
  }
  // Random splits include empty ranges, which a job must skip.
  std::vector<std::atomic<int>> counts(400);
  host::RunOptions random;
  random.policy = RangePolicy::RandomSplits;
  // A fixed seed keeps the splits the same from run to run, so the empty range looked for below
  // does not depend on chance.
  random.seed = 5;
  const auto run = JobHost::Instance().RunParallelFor(&CountingJob, counts.data(), 400, random);
  EXPECT_TRUE(std::any_of(run.ranges.begin(), run.ranges.end(), [](const auto& r) { return r.begin == r.end; }));
}

// The job must cope with false as the very first answer: no range is recorded and no counter
// moves.
TEST_F(JobHostTest, NoRangesAnswersFalseAtOnce) {
  std::vector<std::atomic<int>> counts(10);
  host::RunOptions options;
  options.policy = RangePolicy::NoRanges;
  options.workers = 3;
  const auto run = JobHost::Instance().RunParallelFor(&CountingJob, counts.data(), 10, options);
  EXPECT_TRUE(run.ranges.empty());
  for (auto& c : counts) EXPECT_EQ(c.load(), 0);
}

bool AbortingJob(void*, void*, void*, void* ranges, int32_t jobIndex) {
  int32_t begin = 0, end = 0;
  while (Range()(ranges, jobIndex, &begin, &end)) {
    // Ranges do not overlap, so exactly one of them holds index 50 and exactly one worker aborts,
    // however the chunks are spread.
    if (begin <= 50 && 50 < end) {
      auto abort = reinterpret_cast<void (*)(const char*, const char*)>(JobHost::ExternalFor("flare_abort"));
      abort("System.ArgumentOutOfRangeException", "");
      // The abort must leave the job without coming back here, as library code relies on nothing
      // after it being run.
      ADD_FAILURE() << "flare_abort returned";
    }
  }
  return false;
}

TEST_F(JobHostTest, AbortEndsTheWorkersJobAndIsReported) {
  host::RunOptions options;
  options.workers = 4;
  options.policy = RangePolicy::SmallRanges;
  options.chunk = 10;
  const auto run = JobHost::Instance().RunParallelFor(&AbortingJob, nullptr, 100, options);
  ASSERT_EQ(run.aborts.size(), 1u);
  EXPECT_EQ(run.aborts[0].type, "System.ArgumentOutOfRangeException");
  EXPECT_EQ(run.aborts[0].message, "");
  // The abort is kept by the host as well as in the result of the run.
  EXPECT_EQ(JobHost::Instance().Aborts().size(), 1u);
  // A job that takes no range never reaches the abort.
  EXPECT_TRUE(JobHost::Instance().RunSingle(&AbortingJob, nullptr).aborts.empty());
}

// One record per worker; all point to the same seen array, but each worker writes only its own
// slot, so no atomics are needed.
struct WorkerRecord {
  int worker;
  int* seen;
};

bool PairTableJob(void* data, void*, void*, void* ranges, int32_t jobIndex) {
  auto* r = static_cast<WorkerRecord*>(data);
  // The int32 (begin, end) pair of this job index, from the table at byte 16 of the range record.
  int32_t* pairs = *reinterpret_cast<int32_t**>(static_cast<char*>(ranges) + 16);
  // Packs index, begin and length into one number: job index 2 with the pair (20, 30) gives 2000 +
  // 200 + 10 = 2210.
  r->seen[r->worker] = jobIndex * 1000 + pairs[2 * jobIndex] * 10 + (pairs[2 * jobIndex + 1] - pairs[2 * jobIndex]);
  return false;
}

TEST_F(JobHostTest, PerWorkerJobDataAndPairTable) {
  std::vector<int> seen(4, -1);
  WorkerRecord records[4];
  for (int w = 0; w < 4; ++w) records[w] = {w, seen.data()};
  host::RunOptions options;
  options.workers = 4;
  // Supplies the data pointer for each worker, which is why the job data passed to the run below
  // is null.
  options.jobDataFor = [&](int w) { return static_cast<void*>(&records[w]); };
  const auto run = JobHost::Instance().RunParallelFor(&PairTableJob, nullptr, 40, options);
  EXPECT_TRUE(run.aborts.empty());
  // 40 indices over 4 workers make 10 each, so worker w begins at w * 10. Worker 3 has the pair
  // (30, 40) and gives 3000 + 300 + 10 = 3310.
  for (int w = 0; w < 4; ++w) EXPECT_EQ(seen[w], w * 1000 + w * 100 + 10);
}

// A record whose thread index fields the runner patches: each worker sees its own copy.
struct PatchedRecord {
  int32_t* seenAt40;  // per worker: the index read at byte 40
  int32_t* seenAt56;
  int32_t tag;
  // Padding that puts the next field at byte 40: two pointers take 16 bytes, tag 4 and this gap
  // 20. The 4-byte index and the second gap of 12 then lead to 56.
  uint8_t gap[20];
  int32_t threadIndex40;
  uint8_t gap2[12];
  int32_t threadIndex56;
};
// The runner patches by byte offset, so a changed layout must fail to compile rather than let it
// write into another field.
static_assert(offsetof(PatchedRecord, threadIndex40) == 40 && offsetof(PatchedRecord, threadIndex56) == 56);

bool PatchedRecordJob(void* data, void*, void*, void*, int32_t jobIndex) {
  auto* r = static_cast<PatchedRecord*>(data);
  // The pointers in a copy still lead to the test's vectors, so the results outlive the copy. The
  // tag shows that the rest of the record was copied too: worker 3 with tag 5 writes 305.
  r->seenAt40[jobIndex] = r->threadIndex40 * 100 + r->tag;
  r->seenAt56[jobIndex] = r->threadIndex56;
  r->threadIndex40 = -7;  // a worker's writes stay in its own copy
  return false;
}

TEST_F(JobHostTest, EachWorkerGetsItsOwnRecordCopyWithItsThreadIndex) {
  std::vector<int32_t> at40(6, -1), at56(6, -1);
  // Both index fields start at -1, which is no worker's index, so an unpatched field would show up
  // in the results.
  PatchedRecord record{at40.data(), at56.data(), 5, {}, -1, {}, -1};
  host::RunOptions options;
  options.workers = 6;
  // A size together with the offsets makes the runner copy the record for each worker and write
  // the worker's index at bytes 40 and 56 of the copy.
  options.recordBytes = sizeof record;
  options.threadIndexOffsets = {40, 56};
  const auto run = JobHost::Instance().RunParallelFor(&PatchedRecordJob, &record, 10, options);
  EXPECT_TRUE(run.aborts.empty());
  for (int w = 0; w < 6; ++w) {
    EXPECT_EQ(at40[w], w * 100 + 5);
    EXPECT_EQ(at56[w], w);
  }
  // Neither the patched index nor the job's own -7 may reach the original.
  EXPECT_EQ(record.threadIndex40, -1);  // the player's own record is untouched
}

TEST_F(JobHostTest, TrackingAllocatorsLogAndCatchBadFrees) {
  JobHost& host = JobHost::Instance();
  // The tracked version takes one more int32 at the end than the plain one; a cast with the wrong
  // signature would compile and then pass wrong arguments.
  auto mallocTracked = reinterpret_cast<void* (*)(int64_t, int32_t, int32_t, int32_t, int32_t)>(
      JobHost::ExternalFor("Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked"));
  auto freeTracked = reinterpret_cast<void (*)(void*, int32_t)>(
      JobHost::ExternalFor("Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::FreeTracked"));
  auto plainMalloc = reinterpret_cast<void* (*)(int64_t, int32_t, int32_t, int32_t)>(
      JobHost::ExternalFor("Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::Malloc"));
  auto plainFree = reinterpret_cast<void (*)(void*, int32_t)>(
      JobHost::ExternalFor("Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::Free"));

  // The low 16 bits of the allocator value are its index, here 3, and the upper bits hold a 2.
  // Blocks are counted by index alone, while the log keeps the whole value.
  void* a = mallocTracked(100, 64, (2 << 16) | 3, 1, 0);
  void* b = plainMalloc(8, 4, 2, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
  // Byte 99 is the last one asked for, so the fill covers the full size.
  EXPECT_EQ(static_cast<unsigned char*>(a)[99], 0xCD);  // not zeroed
  EXPECT_EQ(host.LiveBlocks(3), 1u);
  EXPECT_EQ(host.LiveBlocks(2), 1u);
  ASSERT_EQ(host.Allocations().size(), 2u);
  EXPECT_EQ(host.Allocations()[0].size, 100);
  EXPECT_EQ(host.Allocations()[0].alignment, 64);
  EXPECT_EQ(host.Allocations()[0].allocator, (2 << 16) | 3);
  EXPECT_EQ(host.Allocations()[0].flag, 1);
  EXPECT_TRUE(host.Allocations()[0].tracked);
  EXPECT_FALSE(host.Allocations()[1].tracked);
  freeTracked(a, 3);  // the index alone matches the whole handle
  EXPECT_TRUE(host.AllocatorErrors().empty());
  freeTracked(a, 3);  // double free
  freeTracked(b, 2);  // tracked free of a plain block
  int local;
  plainFree(&local, 2);           // foreign block
  mallocTracked(4, 4, 70, 0, 0);  // a custom index does not belong to the host allocators
  // One error each for the double free, the tracked free of a plain block, the foreign pointer and
  // the custom index.
  EXPECT_EQ(host.AllocatorErrors().size(), 4u);
  // Only b is left: the mismatched free did not release it, and the refused allocation added no
  // block.
  EXPECT_EQ(host.LiveBlocks(), 1u);
}

TEST_F(JobHostTest, SharedMemoryIsOneBlockPerKey) {
  JobHost& host = JobHost::Instance();
  auto shared = reinterpret_cast<void* (*)(const void*, uint32_t, uint32_t)>(
      JobHost::ExternalFor("Ovrix.Flare.LowLevel.FlareCompilerService::GetOrCreateSharedMemory"));
  const uint64_t key[2] = {0xedfccb8b263b8f83ull, 0};
  const uint64_t other[2] = {1, 2};
  void* table = shared(key, 0x80000, 16);
  // The key is compared by its 16 bytes, and asking again returns the existing block instead of a
  // new one.
  EXPECT_EQ(shared(key, 0x80000, 16), table);
  EXPECT_NE(shared(other, 64, 16), table);
  EXPECT_EQ(static_cast<void*>(host.CustomAllocatorTable()), table);
  // A request that finds an existing block is logged like one that creates it.
  EXPECT_EQ(host.SharedMemoryCalls().size(), 3u);
  // 0x80000 bytes are 65536 words of 8 bytes, so this reads word 65535, the last.
  EXPECT_EQ(static_cast<const uint64_t*>(table)[0x80000 / 8 - 1], 0u);  // zeroed, full size
}

TEST_F(JobHostTest, ResolverLogsNamesAndServesTheTwentyThree) {
  JobHost& host = JobHost::Instance();
  EXPECT_EQ(JobHost::ExternalNames().size(), 23u);
  for (const std::string& name : JobHost::ExternalNames()) EXPECT_NE(JobHost::Resolve(name.c_str()), nullptr) << name;
  EXPECT_EQ(JobHost::Resolve("NoSuch.Function"), nullptr);
  // Makes a known name fail on purpose, to show what a caller meets when the engine lacks it.
  host.AnswerNullFor("flare_abort");
  EXPECT_EQ(JobHost::Resolve("flare_abort"), nullptr);
  const auto asked = host.ResolvedNames();
  // 23 known names, one unknown and one silenced make 25: failed lookups are logged as well, in
  // the order asked.
  ASSERT_EQ(asked.size(), 25u);
  EXPECT_EQ(asked[23], "NoSuch.Function");
  EXPECT_EQ(asked[24], "flare_abort");
}

TEST_F(JobHostTest, EngineFakesAreScripted) {
  JobHost& host = JobHost::Instance();
  auto occlusion = reinterpret_cast<bool (*)(void*, const void*)>(
      JobHost::ExternalFor("OvrixEngine.Rendering.BatchRendererGroup::OcclusionTestAABB_Injected"));
  auto log = reinterpret_cast<void (*)(int32_t, int32_t, const char*, int32_t, int32_t)>(
      JobHost::ExternalFor("Ovrix.Flare.LowLevel.FlareCompilerService::RuntimeLog"));
  auto device = reinterpret_cast<int32_t (*)()>(JobHost::ExternalFor("OvrixEngine.SystemInfo::GetGraphicsDeviceType"));
  auto replicate = reinterpret_cast<void (*)(void*, const void*, int32_t, int32_t)>(
      JobHost::ExternalFor("Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::MemCpyReplicate"));
  auto position = reinterpret_cast<void (*)(const void*, void*)>(
      JobHost::ExternalFor("OvrixEngine.Jobs.TransformAccess::GetPosition"));
  const float box[6] = {1, 2, 3, 4, 5, 6};
  // Without a script the occlusion test answers true.
  EXPECT_TRUE(occlusion(nullptr, box));
  // The box starts with 1, which is not above 1, so the scripted answer is false.
  host.occlusionTest = [](void*, const float* b) { return b[0] > 1.0f; };
  EXPECT_FALSE(occlusion(nullptr, box));
  // Calls are counted with and without a script.
  EXPECT_EQ(host.occlusionCalls.load(), 2);
  log(0, 1, "Material in the shared materials list is null. Object will be partially rendered.", 0, 0);
  ASSERT_EQ(host.LogLines().size(), 1u);
  host.SetGraphicsDeviceType(16);
  EXPECT_EQ(device(), 16);
  int32_t pattern[2] = {7, 9}, out[6] = {};
  // Copies the 8-byte pattern three times, filling out with 7, 9, 7, 9, 7, 9.
  replicate(out, pattern, 8, 3);
  EXPECT_EQ(out[4], 7);
  EXPECT_EQ(out[5], 9);
  // Doubles the first float behind the access pointer, so 1.5 must come back as 3. That proves the
  // pointer reaches the script and its result reaches the caller.
  host.getPosition = [](const void* access, float* p) { p[0] = static_cast<const float*>(access)[0] * 2; };
  const float access[4] = {1.5f, 0, 0, 0};
  float where[3] = {};
  position(access, where);
  EXPECT_EQ(where[0], 3.0f);
  EXPECT_EQ(host.transformCalls.load(), 1);
}

// These conversions are plain functions without host state, so the fixture and its reset are not
// needed.
TEST(JobHostHalf, ConversionsRoundToNearestEven) {
  struct Case {
    float value;
    uint16_t half;
  };
  // The two ties show the rounding: 1.00048828125 lies halfway between 0x3C00 and 0x3C01 and goes
  // to the even 0x3C00, while 65520 lies halfway between 65504 and 65536 and becomes infinity.
  // 0x0400 is the smallest normal half and 0x0001 the smallest subnormal.
  const Case cases[] = {{0.0f, 0x0000},           {-0.0f, 0x8000},        {1.0f, 0x3C00},
                        {-2.0f, 0xC000},          {65504.0f, 0x7BFF},     {65520.0f, 0x7C00},
                        {6.1035156e-05f, 0x0400}, {5.9604645e-08f, 0x0001}, {1.0009766f, 0x3C01},
                        {1.00048828125f, 0x3C00}};
  for (const Case& c : cases) {
    EXPECT_EQ(host::FloatToHalfBits(c.value), c.half) << c.value;
    // The two rounded values are left out, as the way back cannot restore them: 0x3C00 gives 1 and
    // 0x7C00 gives infinity.
    if (c.half != 0x7C00 && c.value != 1.00048828125f) {
      EXPECT_EQ(host::HalfToFloatBits(c.half), c.value) << c.half;
    }
  }
  EXPECT_TRUE(std::isnan(host::HalfToFloatBits(0x7E00)));
  // The mask keeps the exponent and the top fraction bit, so a quiet NaN passes whatever its sign
  // and lower bits.
  EXPECT_EQ(host::FloatToHalfBits(std::numeric_limits<float>::quiet_NaN()) & 0x7E00, 0x7E00);
}

}  // namespace
