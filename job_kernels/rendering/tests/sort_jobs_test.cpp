// The sorting jobs against std::sort: segments through the introsort (every size path and an input
// that spends the depth limit), the merge of sorted runs, and the four jobs of the radix passes.
#include <algorithm>
#include <functional>
#include <random>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

// Tests run the sorting jobs on int32 arrays and compare the result with a std::sort of a copy. A
// test builds its input, calls Use to bind a variant, writes pointers and counts into a zeroed
// record at byte offsets, and runs the job by id. Use has to come first because the job bodies are
// looked up in the slots it fills. MedianOfThreeKiller makes a worst-case input for the segment
// sort, and RadixSort chains four jobs that pass their results on through shared arrays. The
// generators have fixed seeds, so the inputs repeat from run to run.
class SortJobsTest : public RenderingTest {};

using Record = JobRecord;

// An input that drives a median-of-three quicksort into its worst case: McIlroy's adversary
// decides comparisons lazily against a model of the partition steps and freezes values so that
// each pivot is the smallest value left. Returns the input, and whether the model ran out of
// depth (so the introsort has to finish with its heap sort).
std::pair<std::vector<int32_t>, bool> MedianOfThreeKiller(int32_t n, int32_t depthLimit) {
  // Marks a value as undecided. It lies above the values 0 to n - 1 that solid hands out, so an
  // undecided element compares greater than a decided one, and answers already given stay true
  // when it is decided later.
  const int32_t gas = n;
  std::vector<int32_t> value(n, gas), a(n);
  // The model sorts indices into value, so value itself stays in input order and can be returned
  // as the input.
  for (int32_t i = 0; i < n; ++i) a[i] = i;
  int32_t solid = 0, candidate = -1;
  auto less = [&](int32_t x, int32_t y) {
    // One of two undecided elements must be fixed to answer. With n = 100 the first call is
    // less(49, 0): candidate is -1, so index 0 gets value 0 and 49 becomes the candidate.
    if (value[x] == gas && value[y] == gas) value[x == candidate ? x : y] = solid++;
    if (value[x] == gas) {
      candidate = x;
    } else if (value[y] == gas) {
      candidate = y;
    }
    return value[x] < value[y];
  };
  auto cswap = [&](int32_t i, int32_t j) {
    if (less(a[j], a[i])) std::swap(a[i], a[j]);
  };
  bool exhausted = false;
  std::function<void(int32_t, int32_t, int32_t)> sort = [&](int32_t lo, int32_t hi, int32_t depth) {
    while (hi > lo && !exhausted) {
      if (hi - lo + 1 <= 16) {
        for (int32_t i = lo + 1; i <= hi; ++i)
          for (int32_t j = i; j > lo && less(a[j], a[j - 1]); --j) std::swap(a[j], a[j - 1]);
        return;
      }
      // A partition strips only two elements from this input: from 100, twelve partitions leave
      // 100 - 24 = 76, still above the insertion sort's 16, when the depth reaches 0.
      if (depth == 0) {
        exhausted = true;
        return;
      }
      const int32_t mid = lo + (hi - lo) / 2;
      // In the first round these three steps leave value 0 at lo, value 1 at mid and an undecided
      // element at hi, so the pivot has just one element below it.
      cswap(lo, mid);
      cswap(lo, hi);
      cswap(mid, hi);
      const int32_t v = a[mid];
      // The pivot is parked at hi - 1. The scans step before they compare, so they start at lo + 1
      // and hi - 2 and skip the elements already placed.
      std::swap(a[mid], a[hi - 1]);
      int32_t left = lo, right = hi - 1;
      for (;;) {
        while (left < hi && less(a[++left], v)) {
        }
        while (right > left && less(v, a[--right])) {
        }
        if (left >= right) break;
        std::swap(a[left], a[right]);
      }
      std::swap(a[left], a[hi - 1]);
      // The right part recurses and the loop goes on with the left part, both with the reduced
      // depth.
      sort(left + 1, hi, --depth);
      hi = left - 1;
    }
  };
  sort(0, n - 1, depthLimit);
  // Elements still undecided take the remaining numbers in index order, which makes the result a
  // permutation of 0 to n - 1.
  for (int32_t& x : value)
    if (x == gas) x = solid++;
  return {value, exhausted};
}

TEST_F(SortJobsTest, SegmentsOfEverySizeSortIndependently) {
  std::mt19937 random(21);
  struct Case {
    int32_t total, segmentLength;
  } cases[] = {{2 * 8, 2}, {3 * 9 + 1, 3}, {16 * 5, 16}, {17 * 6 - 4, 17}, {1000, 100}, {5, 1}, {0, 8}};
  for (const flare::VariantTable* v : Variants()) {
    for (JobId job : {JobId::SegmentSortJob, JobId::SegmentSortAltJob}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << v->name << " total " << c.total << " segments of " << c.segmentLength);
        Use(*v);
        std::vector<int32_t> values(c.total);
        // Equal keys cannot be told apart, so the order a job gives to ties does not affect the
        // comparison.
        for (int32_t& x : values) x = static_cast<int32_t>(random() % 41) - 20;  // many ties
        std::vector<int32_t> want = values;
        for (int32_t s = 0; s < c.total; s += c.segmentLength)
          std::sort(want.begin() + s, want.begin() + std::min(c.total, s + c.segmentLength));
        Record r;
        r.Set(0, values.data()).Set(12, c.total).Set(16, c.segmentLength);
        // Rounds up so that a short last segment gets an index: 98 elements in segments of 17 give
        // 6, the last with 13. A total of 0 gives 0 segments.
        const int32_t segments = (c.total + c.segmentLength - 1) / c.segmentLength;
        ASSERT_TRUE(Parallel(job, r.bytes, segments, {4, host::RangePolicy::SmallRanges, 2}).aborts.empty());
        EXPECT_EQ(values, want);
      }
    }
  }
}

TEST_F(SortJobsTest, AMedianOfThreeKillerSpendsTheDepthLimitAndStillSorts) {
  // 12 is twice the whole part of log2(100), the usual introsort depth limit.
  const auto [killer, exhausted] = MedianOfThreeKiller(100, 12);
  ASSERT_TRUE(exhausted);  // the input is adversarial for the partition steps
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    std::vector<int32_t> values = killer;
    Record r;
    r.Set(0, values.data()).Set(12, 100).Set(16, 100);
    ASSERT_TRUE(Parallel(JobId::SegmentSortJob, r.bytes, 1).aborts.empty());
    std::vector<int32_t> want = killer;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(values, want);
  }
}

TEST_F(SortJobsTest, MergeOfSortedRuns) {
  std::mt19937 random(5);
  struct Case {
    std::vector<int32_t> values;
    int32_t runLength;
  };
  // The first case ends in a short run, {0}, whose key has to move to the front; the second has no
  // runs at all.
  std::vector<Case> cases = {{{1, 4, 9, 2, 3, 4, 0}, 3}, {{}, 4}, {{5}, 1}};
  for (int32_t runLength : {1, 7, 64}) {  // one run per key: more runs than the stack keeps
    std::vector<int32_t> values(301);
    for (int32_t& x : values) x = static_cast<int32_t>(random() % 1000) - 500;
    for (size_t s = 0; s < values.size(); s += runLength)
      std::sort(values.begin() + s, values.begin() + std::min(values.size(), s + runLength));
    cases.push_back({values, runLength});
  }
  for (const flare::VariantTable* v : Variants()) {
    for (JobId job : {JobId::MergeSortedRunsJob, JobId::MergeSortedRunsAltJob}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << v->name << " count " << c.values.size() << " runs of " << c.runLength);
        Use(*v);
        std::vector<int32_t> values = c.values;
        Record r;
        r.Set(0, values.data()).Set(12, static_cast<int32_t>(values.size())).Set(16, c.runLength);
        ASSERT_TRUE(Single(job, r.bytes).aborts.empty());
        std::vector<int32_t> want = c.values;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(values, want);
        // The output buffer is the player's per-frame scratch (index 2), left to it; nothing else stays.
        const auto allocations = JobHost::Instance().Allocations();
        // Holds for the empty case too, where a block of size 0 is expected.
        ASSERT_FALSE(allocations.empty());
        const host::AllocationRecord& buffer = allocations.back();
        EXPECT_EQ(buffer.size, static_cast<int64_t>(4 * values.size()));
        EXPECT_EQ(buffer.alignment, 64);
        EXPECT_EQ(buffer.allocator, 2);
        EXPECT_EQ(buffer.flag, 1);
        // Use resets the host for each case, so the buffer left by the case before is not counted.
        EXPECT_EQ(JobHost::Instance().LiveBlocks(), 1u);
        ExpectCleanAllocators();
      }
    }
  }
}

// Runs the four radix passes as the player chains them: Histogram, PrefixSum, BlockOffset, Scatter.
void RadixSort(std::vector<int32_t>& keys, int32_t chunkSize, int workers) {
  const int32_t count = static_cast<int32_t>(keys.size());
  // 4097 keys in chunks of 256 give 17 chunks, the last with a single key.
  const int32_t chunks = std::max(1, (count + chunkSize - 1) / chunkSize);
  // There are 256 counters per chunk. The arrays are made once for all four passes, so offsets and
  // totals enter a later pass with old contents.
  std::vector<int32_t> histogram(256 * chunks, 0), offsets(256 * chunks, -1), totals(16, -1), other(count);
  int32_t finish = 0;
  host::RunOptions options{workers, host::RangePolicy::RandomSplits, 1, 17};
  for (int32_t pass = 0; pass < 4; ++pass) {
    // The arrays swap roles after each pass. Pass 3 reads other and writes keys, so the even
    // number of passes leaves the result in keys.
    std::vector<int32_t>& in = pass % 2 == 0 ? keys : other;
    std::vector<int32_t>& out = pass % 2 == 0 ? other : keys;
    Record h, p, b, s;
    h.Set(0, pass).Set(8, chunkSize).Set(16, in.data()).Set(24, count).Set(32, histogram.data());
    p.Set(0, pass).Set(4, chunks).Set(24, &finish).Set(40, totals.data()).Set(56, histogram.data()).Set(72, offsets.data());
    b.Set(0, chunks).Set(8, totals.data()).Set(24, offsets.data());
    s.Set(0, pass).Set(4, chunkSize).Set(8, in.data()).Set(16, count).Set(24, offsets.data()).Set(40, out.data());
    ASSERT_TRUE(RenderingTest::Parallel(JobId::RadixSortHistogramJob, h.bytes, chunks, options).aborts.empty());
    ASSERT_TRUE(RenderingTest::Parallel(JobId::RadixSortPrefixSumJob, p.bytes, 16, options).aborts.empty());
    EXPECT_EQ(finish, 0) << "pass " << pass;
    // The next pass hands the same histogram to its first job without clearing it here, so it has
    // to be zero again by now.
    EXPECT_TRUE(std::all_of(histogram.begin(), histogram.end(), [](int32_t x) { return x == 0; }));
    ASSERT_TRUE(RenderingTest::Parallel(JobId::RadixSortBlockOffsetJob, b.bytes, 16, options).aborts.empty());
    ASSERT_TRUE(RenderingTest::Parallel(JobId::RadixSortScatterJob, s.bytes, chunks, options).aborts.empty());
  }
}

TEST_F(SortJobsTest, RadixPassesEqualStdSort) {
  std::mt19937 random(8);
  struct Case {
    int32_t count, chunkSize, workers;
  } cases[] = {{1000, 1000, 1}, {1000, 2048, 3}, {5000, 512, 8}, {4097, 256, 4}, {1, 64, 2}};
  for (const flare::VariantTable* v : Variants()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << v->name << " count " << c.count << " chunk " << c.chunkSize);
      Use(*v);
      std::vector<int32_t> keys(c.count);
      for (int32_t& x : keys) x = static_cast<int32_t>(random());
      // The extremes and -1 check signed order: compared as unsigned, -1 (0xFFFFFFFF) would land
      // after INT32_MAX (0x7FFFFFFF). The case with one key has room for the first only.
      keys[0] = INT32_MIN;
      if (c.count > 2) keys[1] = INT32_MAX, keys[2] = -1;
      std::vector<int32_t> want = keys;
      std::sort(want.begin(), want.end());
      RadixSort(keys, c.chunkSize, c.workers);
      EXPECT_EQ(keys, want);
    }
  }
}

}  // namespace
}  // namespace rendertest
