// The element-wise loop: block classes per variant, the overlap rule, tails and empty ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/JobHost.h"

// Has to stand before the include: the loop's templates land in flare::elementwise_test, the
// namespace the using lines below open.
#define FLARE_VARIANT elementwise_test
#include "job_kernels/tensor/Elementwise.h"

namespace {

using namespace flare::elementwise_test;
using flare::elementwise_test::BlockClass;
using host::JobHost;

// Blocks taken, as (offset in the range, size).
thread_local std::vector<std::pair<int, int>>* t_blocks;

// The operation under test. It passes itself to ElementwiseOp as the derived type, so the loop can
// call the Block declared here instead of the base's. The job data carries untyped pointers, so T
// has to match what the buffers really hold.
template <typename T>
struct AddOne : ElementwiseOp<T, T, AddOne<T>> {
  const T* input;
  T* output;
  explicit AddOne(const void* jobData)
      : input(static_cast<const T*>(static_cast<const UnaryJobData*>(jobData)->input)),
        output(static_cast<T*>(static_cast<const UnaryJobData*>(jobData)->output)) {}
  // The cast is needed because x + 1 is an int for uint8_t; 255 becomes 0.
  T One(T x) const { return static_cast<T>(x + 1); }
  // Hides the base's Block to note the call first. Only whole blocks pass through here, so
  // elements of the one-at-a-time tail leave no entry.
  template <int N>
  void Block(const T* in, T* out) const {
    // in - input counts elements, not bytes. In the job tests t_blocks stays null and nothing is
    // recorded.
    if (t_blocks) t_blocks->push_back({static_cast<int>(in - input), N});
    // The call must be qualified: a plain Block<N> would find this method again and recurse
    // without end.
    ElementwiseOp<T, T, AddOne<T>>::template Block<N>(in, out);
  }
};

// Runs the loop over [0, n) on the calling thread and returns the sizes of the blocks it took, in
// order. For n = 21 a result of {8, 8} means 16 elements went through blocks and the last 5 one at
// a time.
template <BlockClass C, bool Wide>
std::vector<int> BlocksFor(int n, intptr_t gapBytes) {
  std::vector<uint8_t> buffer(600, 0);
  // Input starts in the middle so that the output may lie on either side of it. With the cases
  // below the output starts no lower than byte 199 and ends no higher than 200 + 300 + 76 = 576,
  // inside the 600 bytes.
  UnaryJobData data{buffer.data() + 200, buffer.data() + 200 + gapBytes, {}, {}};
  std::vector<std::pair<int, int>> blocks;
  t_blocks = &blocks;
  ProcessElementwiseRange<C, Wide>(AddOne<uint8_t>(&data), 0, n);
  // blocks is a local, so the pointer must not outlive this call.
  t_blocks = nullptr;
  std::vector<int> sizes;
  int at = 0;
  for (auto [offset, size] : blocks) {
    EXPECT_EQ(offset, at);  // blocks run from begin, back to back
    at += size;
    sizes.push_back(size);
  }
  return sizes;
}

// Turns the run-time case values into template arguments, since class and width are fixed at
// compile time in the loop.
std::vector<int> Blocks(bool wide, BlockClass c, int n, intptr_t gap) {
  if (wide) {
    if (c == BlockClass::Eight) return BlocksFor<BlockClass::Eight, true>(n, gap);
    if (c == BlockClass::Four) return BlocksFor<BlockClass::Four, true>(n, gap);
    return BlocksFor<BlockClass::One, true>(n, gap);
  }
  if (c == BlockClass::Eight) return BlocksFor<BlockClass::Eight, false>(n, gap);
  if (c == BlockClass::Four) return BlocksFor<BlockClass::Four, false>(n, gap);
  return BlocksFor<BlockClass::One, false>(n, gap);
}

struct BlockCase {
  bool wide;
  BlockClass blockClass;
  int n;
  intptr_t gapBytes;  // output minus input
  // Expected sizes in order; an empty list means that the whole range went one element at a time.
  std::vector<int> blocks;
};

TEST(ElementwiseLoop, BlockClassesAndOverlapRule) {
  // Beyond the widest window (127) and the longest range (76), so input and output never overlap.
  const intptr_t apart = 300;
  // B is the smallest count that takes a block, W the largest positive gap that forbids blocks.
  // The gap cases sit on both edges: 31 gives none and 32 gives {8, 8}, while 0 and -1 keep the
  // blocks. With avx2 class 8, 45 elements split into 32 + 8 + 4 and a tail of 1.
  const BlockCase cases[] = {
      // x64_sse2, class 8: B = 8, W = 31.
      {false, BlockClass::Eight, 7, apart, {}},
      {false, BlockClass::Eight, 8, apart, {8}},
      {false, BlockClass::Eight, 21, apart, {8, 8}},
      {false, BlockClass::Eight, 21, 31, {}},
      {false, BlockClass::Eight, 21, 32, {8, 8}},
      {false, BlockClass::Eight, 21, 1, {}},
      {false, BlockClass::Eight, 21, 0, {8, 8}},    // in place
      {false, BlockClass::Eight, 21, -1, {8, 8}},   // output before input
      // x64_sse2, class 4: B = 4, W = 15.
      {false, BlockClass::Four, 3, apart, {}},
      {false, BlockClass::Four, 10, apart, {4, 4}},
      {false, BlockClass::Four, 10, 15, {}},
      {false, BlockClass::Four, 10, 16, {4, 4}},
      // avx2, class 8: from 8 elements, W = 127; 32 at a time, then 8, then 4.
      {true, BlockClass::Eight, 7, apart, {}},
      {true, BlockClass::Eight, 8, apart, {8}},
      {true, BlockClass::Eight, 45, apart, {32, 8, 4}},
      {true, BlockClass::Eight, 76, apart, {32, 32, 8, 4}},
      {true, BlockClass::Eight, 76, 127, {}},
      {true, BlockClass::Eight, 76, 128, {32, 32, 8, 4}},
      // avx2, class 4: B = 8, W = 31.
      {true, BlockClass::Four, 7, apart, {}},
      {true, BlockClass::Four, 20, apart, {8, 8}},
      {true, BlockClass::Four, 20, 31, {}},
      {true, BlockClass::Four, 20, 32, {8, 8}},
      // One at a time in both variants.
      {false, BlockClass::One, 64, apart, {}},
      {true, BlockClass::One, 64, apart, {}},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.wide ? "avx2" : "x64_sse2") << " class " << static_cast<int>(c.blockClass)
                                    << " n " << c.n << " gap " << c.gapBytes);
    EXPECT_EQ(Blocks(c.wide, c.blockClass, c.n, c.gapBytes), c.blocks);
  }
}

// Gives the loop the signature of a job entry, so that the host can run it like a real job. The
// two unnamed pointers are not used.
template <BlockClass C, bool Wide>
bool LoopJob(void* jobData, void*, void*, void* ranges, int32_t jobIndex) {
  return RunElementwise<C, AddOne<float>, Wide>(jobData, static_cast<flare::WorkStealingRanges*>(ranges), jobIndex);
}

struct LoopKind {
  const char* name;
  host::JobEntryFn job;
};
const LoopKind kLoops[] = {
    {"x64_sse2 class 8", &LoopJob<BlockClass::Eight, false>}, {"x64_sse2 class 4", &LoopJob<BlockClass::Four, false>},
    {"avx2 class 8", &LoopJob<BlockClass::Eight, true>},      {"avx2 class 4", &LoopJob<BlockClass::Four, true>},
    {"one at a time", &LoopJob<BlockClass::One, false>},
};

class ElementwiseJob : public ::testing::Test {
 protected:
  // Only the Range slot is filled, because these tests run the loop without InitializeVariant. The
  // slot is set after Reset, so the loop can ask the host for its ranges.
  void SetUp() override {
    JobHost::Instance().Reset();
    flare::g_externalSlots[static_cast<int>(flare::External::Range)] =
        JobHost::ExternalFor(flare::kExternalNames[static_cast<int>(flare::External::Range)]);
  }
};

TEST_F(ElementwiseJob, OutputOneElementAfterInputGivesTheOneAtATimeResult) {
  for (const LoopKind& loop : kLoops) {
    for (int n : {1, 7, 8, 9, 33, 77}) {
      SCOPED_TRACE(testing::Message() << loop.name << " n " << n);
      // Two extra elements: one because the output is shifted by one, and one behind it as a
      // guard. A block that loaded several inputs before storing would read the -100 filler and
      // give -99 where 6, 7, 8 belong.
      std::vector<float> buffer(n + 2, -100.0f);
      buffer[0] = 5.0f;
      UnaryJobData data{buffer.data(), buffer.data() + 1, {}, {}};
      const auto run = JobHost::Instance().RunParallelFor(loop.job, &data, n);
      EXPECT_TRUE(run.aborts.empty());
      // f applied i+1 times to input[0].
      for (int i = 0; i < n; ++i) EXPECT_EQ(buffer[i + 1], 5.0f + static_cast<float>(i + 1)) << i;
      EXPECT_EQ(buffer[n + 1], -100.0f);
    }
  }
}

TEST_F(ElementwiseJob, AnySplitAndInPlaceGiveTheSameResults) {
  const int n = 1000;
  std::vector<float> input(n);
  // Multiples of 0.5 up to 482.5 are exact in float, and so is adding 1, which lets the results be
  // compared for equality.
  for (int i = 0; i < n; ++i) input[i] = static_cast<float>(i) * 0.5f - 17.0f;
  struct Split {
    host::RangePolicy policy;
    int workers;
    int32_t chunk;
    uint32_t seed;
  };
  const Split splits[] = {{host::RangePolicy::OneRange, 1, 0, 0},
                          {host::RangePolicy::SmallRanges, 4, 3, 0},
                          {host::RangePolicy::SmallRanges, 3, 37, 0},
                          {host::RangePolicy::RandomSplits, 4, 0, 7},
                          {host::RangePolicy::RandomSplits, 2, 0, 99}};
  for (const LoopKind& loop : kLoops) {
    for (const Split& s : splits) {
      for (bool inPlace : {false, true}) {
        SCOPED_TRACE(testing::Message() << loop.name << " policy " << static_cast<int>(s.policy) << " workers "
                                        << s.workers << (inPlace ? " in place" : ""));
        // Work on a copy: in place the job overwrites in, while input stays as the reference. The
        // 8 extra outputs show a write past the end.
        std::vector<float> in = input, out(n + 8, 12345.0f);
        float* target = inPlace ? in.data() : out.data();
        UnaryJobData data{in.data(), target, {}, {}};
        host::RunOptions options;
        options.workers = s.workers;
        options.policy = s.policy;
        options.chunk = s.chunk;
        options.seed = s.seed;
        const auto run = JobHost::Instance().RunParallelFor(loop.job, &data, n, options);
        EXPECT_TRUE(run.aborts.empty());
        for (bool r : run.returned) EXPECT_FALSE(r);  // the last answer of GetWorkStealingRange
        for (int i = 0; i < n; ++i) ASSERT_EQ(target[i], input[i] + 1.0f) << i;
        if (!inPlace) {
          for (int i = n; i < n + 8; ++i) EXPECT_EQ(out[i], 12345.0f);
        }
      }
    }
  }
}

TEST_F(ElementwiseJob, NoRangesOrEmptyRangesWriteNothing) {
  std::vector<float> in(64, 1.0f), out(64, 7.0f);
  UnaryJobData data{in.data(), out.data(), {}, {}};
  for (const LoopKind& loop : kLoops) {
    // Two ways of having no work: no range is handed out at all, or a single one with equal ends.
    // A stray write would store 1 + 1 = 2 over the 7.
    host::RunOptions none;
    none.policy = host::RangePolicy::NoRanges;
    none.workers = 2;
    const auto run = JobHost::Instance().RunParallelFor(loop.job, &data, 64, none);
    EXPECT_TRUE(run.ranges.empty());
    const auto empty = JobHost::Instance().RunParallelFor(loop.job, &data, 0);
    EXPECT_EQ(empty.ranges.size(), 1u);  // [0, 0) is handed out and skipped
    for (float v : out) EXPECT_EQ(v, 7.0f) << loop.name;
  }
}

}  // namespace
