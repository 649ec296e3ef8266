// Lookups through index tables and identity-hashed maps, the scatter, and the filters that append
// each range's survivors to shared lists.
#include <algorithm>
#include <map>
#include <random>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

class LookupJobsTest : public RenderingTest {};

using Record = JobRecord;

// Cuts the index range at random places among the workers. Callers pass their own worker count and
// seed to get other cuts, and each test holds its expected results fixed however the range is
// divided.
host::RunOptions Split(int workers = 4, uint32_t seed = 5) {
  host::RunOptions o;
  o.workers = workers;
  o.policy = host::RangePolicy::RandomSplits;
  o.seed = seed;
  return o;
}

TEST_F(LookupJobsTest, GatherThroughIndexTablesAndScatter) {
  const int n = 50;
  // src holds 1000 to 1049, so the -9 in out can't pass for a gathered value.
  std::vector<int32_t> idx(n), t1(n), t2(n), t3(n), src(n), out(n, -9);
  std::mt19937 random(3);
  for (int i = 0; i < n; ++i) {
    // Taking each entry modulo n keeps it a valid index into the next table of the chain, since
    // all the tables have n entries.
    idx[i] = random() % n;
    t1[i] = random() % n;
    t2[i] = random() % n;
    t3[i] = random() % n;
    src[i] = 1000 + i;
  }
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    Record r;
    // The record is raw bytes and Set takes a byte offset. What it stores are pointers into these
    // vectors, so they have to stay alive and keep their storage until the run is over.
    r.Set(0, idx.data()).Set(16, t1.data()).Set(48, t2.data()).Set(248, t3.data()).Set(360, src.data()).Set(424, out.data());
    ASSERT_TRUE(Parallel(JobId::GatherByIndexTablesJob, r.bytes, n, Split()).aborts.empty());
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[i], src[t3[t2[t1[idx[i]]]]]) << i;

    std::vector<uint32_t> at = {4, 0, 2, 1};
    const int32_t values[] = {10, 20, 30, 40};
    const int32_t table[] = {3, 2, 1, 0, 5};
    // This job takes its table through a pointer to a pointer, unlike the plain arrays beside it,
    // so tableRef itself must outlive the run.
    const int32_t* tableRef = table;
    std::vector<int32_t> scattered(6, -1);
    Record s;
    s.Set(0, at.data()).Set(16, values).Set(48, &tableRef).Set(136, scattered.data());
    ASSERT_TRUE(Parallel(JobId::ScatterByIndexJob, s.bytes, 4, Split()).aborts.empty());
    // Element i lands at scattered[table[at[i]]]. For i = 0, at gives 4, table[4] is 5 and slot 5
    // gets 10; for i = 1, at gives 0, table[0] is 3 and slot 3 gets 20. Slots 0 and 4 are no one's
    // target and keep -1. The four targets differ, so the result doesn't depend on which worker
    // runs first.
    EXPECT_EQ(scattered, (std::vector<int32_t>{-1, 30, 40, 20, -1, 10}));
  }
}

TEST_F(LookupJobsTest, LookupsFindTheFirstEntryAndCountMisses) {
  // 7 comes twice and must give the same answer both times, 99 and 12 are never put in the map,
  // and -4 checks that a negative key still finds its bucket.
  const std::vector<int32_t> keys = {7, 3, 99, 7, -4, 12};
  for (const flare::VariantTable* v : Variants()) {
    for (bool empty : {false, true}) {
      SCOPED_TRACE(std::string(v->name) + (empty ? " empty map" : ""));
      Use(*v);
      TestMap map(16, 8);
      if (!empty) {
        map.Put(7, 1, true);
        map.Put(3, 2, true);
        map.Put(7, 3, true);  // in front of the first 7
        map.Put(-4, 0, true);
      }
      // Through tables: src[(*t3)[t2[(*t1)[value]]]].
      const int32_t t1[] = {1, 2, 0, 3};
      const int32_t t2[] = {3, 0, 1, 2};
      const int32_t t3[] = {2, 3, 1, 0};
      const int32_t src[] = {500, 501, 502, 503};
      // Two of the four tables go in by reference (t1 and t3) and two directly (t2 and src), so
      // the record needs addresses of pointer variables for the first pair.
      const int32_t* t1Ref = t1;
      const int32_t* t3Ref = t3;
      std::vector<int32_t> gathered(keys.size(), -9);
      Record g;
      g.Set(16, &t1Ref).Set(40, t2).Set(256, &t3Ref).Set(408, src).Set(424, &map.record).Set(440, keys.data())
          .Set(456, gathered.data());
      ASSERT_TRUE(Parallel(JobId::LookupGatherJob, g.bytes, 6, Split()).aborts.empty());
      auto through = [&](int32_t value) { return src[t3[t2[t1[value]]]]; };
      // A key that is found sends its map value down the chain. Value 3 goes t1[3] = 3, t2[3] = 2,
      // t3[2] = 1 and ends at src[1] = 501; value 2 ends at 500 and value 0 at 502. A miss writes
      // 0 here, while the next job writes -1.
      const std::vector<int32_t> wantGathered =
          empty ? std::vector<int32_t>(6, 0) : std::vector<int32_t>{through(3), through(2), 0, through(3), through(0), 0};
      EXPECT_EQ(gathered, wantGathered);

      std::vector<int32_t> out(keys.size(), -9);
      // One counter serves all the ranges, so the total has to come out right even when several
      // workers meet misses.
      int32_t misses = 0;
      Record m;
      m.Set(0, &map.record).Set(16, keys.data()).Set(32, out.data()).Set(48, &misses);
      ASSERT_TRUE(Parallel(JobId::LookupOrMissJob, m.bytes, 6, Split()).aborts.empty());
      // Key -4 maps to 0, which must stay distinct from the -1 of a miss. Key 7 gives 3, the value
      // put last, not 1.
      const std::vector<int32_t> wantOut = empty ? std::vector<int32_t>(6, -1) : std::vector<int32_t>{3, 2, -1, 3, 0, -1};
      EXPECT_EQ(out, wantOut);
      EXPECT_EQ(misses, empty ? 6 : 2);
    }
  }
}

TEST_F(LookupJobsTest, ExpandKeyRangesWritesEveryValueNewestFirstThenMissingSlots) {
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    TestMap map(16, 4);
    map.Put(8, 1, true);
    map.Put(4, 50, true);  // same bucket, another key
    map.Put(8, 2, true);
    map.Put(8, 3, true);
    const int32_t keys[] = {8, 6, 4};
    // Key i owns the output slots from starts[i] up to starts[i] + counts[i]: 0 to 4 for key 8, 5
    // and 6 for key 6, and 7 for key 4. The spans don't overlap, so ranges can be filled in any
    // order.
    const int32_t starts[] = {0, 5, 7};
    const int32_t counts[] = {5, 2, 1};
    std::vector<int32_t> out(8, -9);
    int32_t misses = 0, shorts = 0;
    Record r;
    r.Set(0, &map.record).Set(16, keys).Set(32, starts).Set(48, counts).Set(64, out.data()).Set(80, &misses)
        .Set(88, &shorts);
    ASSERT_TRUE(Parallel(JobId::ExpandKeyRangesJob, r.bytes, 3, Split()).aborts.empty());
    // Key 8 has three values for five slots, so 3, 2, 1 are followed by two -1. Key 6 is absent
    // and both its slots get -1. Key 4 yields just its own 50 although it shares a bucket with key
    // 8.
    EXPECT_EQ(out, (std::vector<int32_t>{3, 2, 1, -1, -1, -1, -1, 50}));
    EXPECT_EQ(misses, 1);
    // The unfilled slots add up to 4: two left over from key 8 and two from the absent key 6,
    // which counts as a miss as well.
    EXPECT_EQ(shorts, 4);
  }
}

// A filter's output checked against the host's ranges: the survivors as a multiset, and each range's
// survivors as one block in index order.
void ExpectRangeBlocks(const host::RunResult& run, const std::vector<int32_t>& out,
                       const std::function<bool(int32_t)>& keep, const std::function<int32_t(int32_t)>& item) {
  // A multiset, because different indices may yield the same item and each copy must arrive.
  std::multiset<int32_t> want;
  for (const host::HandedRange& r : run.ranges) {
    std::vector<int32_t> block;
    for (int32_t i = r.begin; i < r.end; ++i)
      if (keep(i)) block.push_back(item(i));
    want.insert(block.begin(), block.end());
    // Searching for an empty block returns out.begin(), which equals out.end() when nothing
    // survived at all, so the check below would fail for no reason.
    if (block.empty()) continue;
    // Workers append in no fixed order, so a block may start anywhere in the list, but its items
    // must be adjacent and in index order.
    auto at = std::search(out.begin(), out.end(), block.begin(), block.end());
    EXPECT_NE(at, out.end()) << "range [" << r.begin << ", " << r.end << ") is not one block";
  }
  EXPECT_EQ(std::multiset<int32_t>(out.begin(), out.end()), want);
}

// One record carries both keys: the unsigned filter reads the word at byte 12, the signed one the
// word at byte 60. The padding arrays place them there.
struct KeyedRecord {
  uint8_t head[12];
  uint32_t key12;
  uint8_t middle[44];
  int32_t key60;
};
static_assert(sizeof(KeyedRecord) == 64);

TEST_F(LookupJobsTest, SortedKeyFiltersCompareUnsignedOrSigned) {
  const int n = 400;
  std::vector<KeyedRecord> records(n);
  std::mt19937 random(11);
  // Six of these ten values appear in the sorted lists below; -1, 2, 1000 and INT32_MAX do not, so
  // both outcomes occur near the extremes of either order.
  const std::vector<int32_t> pool = {INT32_MIN, -7, -1, 0, 1, 2, 5, 9, 1000, INT32_MAX};
  for (int i = 0; i < n; ++i) {
    records[i].key60 = pool[random() % pool.size()];
    records[i].key12 = static_cast<uint32_t>(pool[random() % pool.size()]);
  }
  // The two full lists hold the same six keys in different orders. As unsigned numbers 0x80000000
  // and -7 (0xFFFFFFF9) come after 9; as signed numbers they come first. A search using the wrong
  // comparison would miss keys.
  struct Case {
    JobId job;
    std::vector<int32_t> sorted;  // ascending in the job's own order
  } cases[] = {
      {JobId::FilterBySortedKeysJob, {0, 1, 5, 9, static_cast<int32_t>(0x80000000u), -7}},  // unsigned order
      {JobId::FilterBySortedKeysSignedJob, {INT32_MIN, -7, 0, 1, 5, 9}},
      {JobId::FilterBySortedKeysJob, {}},
  };
  for (const flare::VariantTable* v : Variants()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << v->name << " keys " << c.sorted.size());
      Use(*v);
      std::vector<int32_t> items(n, -9);
      // Length starts at 0 and the capacity is n, enough even if every record survives.
      ListRecord list{items.data(), 0, n, 0, 0};
      KeyedRecord* base = records.data();
      Record r;
      r.Set(0, c.sorted.data()).Set(8, static_cast<int32_t>(c.sorted.size())).Set(16, &base).Set(24, &list);
      const host::RunResult run = Parallel(c.job, r.bytes, n, Split(6, 2));  // ranges of at most n / 4
      ASSERT_TRUE(run.aborts.empty());
      const bool isSigned = c.job == JobId::FilterBySortedKeysSignedJob;
      auto keep = [&](int32_t i) {
        // The cast keeps the bits, so equality with the list entries holds for either signedness:
        // key 0xFFFFFFF9 matches -7.
        const int32_t key = isSigned ? records[i].key60 : static_cast<int32_t>(records[i].key12);
        // A linear search needs no ordering, so one predicate gives the expected answer for both
        // jobs.
        return std::find(c.sorted.begin(), c.sorted.end(), key) != c.sorted.end();
      };
      // Drops the unwritten -9 tail, which would otherwise be counted as survivors.
      items.resize(list.length);
      ExpectRangeBlocks(run, items, keep, [](int32_t i) { return i; });
      if (c.sorted.empty()) EXPECT_EQ(list.length, 0);
    }
  }
}

TEST_F(LookupJobsTest, SetFiltersKeepAbsentKeysAndPairsStayTogether) {
  const int n = 5000;
  std::vector<int32_t> keys(n), values(n);
  std::mt19937 random(13);
  for (int i = 0; i < n; ++i) {
    // The cast must come before the subtraction: the remainder is unsigned and would wrap below
    // zero. Keys run from -1000 to 999, and 5000 draws from 2000 values are bound to repeat some.
    keys[i] = static_cast<int32_t>(random() % 2000) - 1000;
    // The value follows from the key, so a pair can be checked later without knowing which index
    // it came from.
    values[i] = keys[i] * 5 + 3;
  }
  for (const flare::VariantTable* v : Variants()) {
    for (bool empty : {false, true}) {
      SCOPED_TRACE(std::string(v->name) + (empty ? " empty set" : ""));
      Use(*v);
      TestMap set(1024, 256);
      std::set<int32_t> present;
      if (!empty)
        for (int32_t k = -1000; k < 1000; k += 3) {
          // Every third key from -1000 to 998 goes in, 667 in all. They share 256 buckets, so
          // lookups have to walk chains.
          set.Put(k, 0, false);
          present.insert(k);
        }
      auto keep = [&](int32_t i) { return present.count(keys[i]) == 0; };

      // Random ranges of at most 500 / 4 indices: each fits the job's buffer, so each lands whole.
      std::vector<int32_t> out(n, -9);
      ListRecord list{out.data(), 0, n, 0, 0};
      Record r;
      r.Set(0, keys.data()).Set(16, &set.record).Set(32, &list);
      // Runs over just the first 500 of the 5000 keys, to keep the ranges short.
      const host::RunResult run = Parallel(JobId::FilterNotInHashSetJob, r.bytes, 500, Split(8, 4));
      ASSERT_TRUE(run.aborts.empty());
      out.resize(list.length);
      ExpectRangeBlocks(run, out, keep, [&](int32_t i) { return keys[i]; });

      // Eight workers appending pairs at once: every kept key beside its own value.
      std::vector<int32_t> outKeys(n, -9), outValues(n, -9);
      ListRecord keyList{outKeys.data(), 0, n, 0, 0}, valueList{outValues.data(), 0, n, 0, 0};
      Record p;
      p.Set(0, keys.data()).Set(16, values.data()).Set(32, &set.record).Set(48, &keyList).Set(56, &valueList);
      host::RunOptions small = Split(8, 9);
      small.policy = host::RangePolicy::SmallRanges;
      // Ranges of three indices make the workers append very often, which gives pairs many chances
      // to be separated.
      small.chunk = 3;
      ASSERT_TRUE(Parallel(JobId::FilterPairsNotInHashSetJob, p.bytes, n, small).aborts.empty());
      // Both lengths are checked before the loop below uses one of them to index both lists.
      ASSERT_EQ(keyList.length, valueList.length);
      ASSERT_EQ(keyList.length, static_cast<int32_t>(std::count_if(keys.begin(), keys.end(),
                                                                   [&](int32_t k) { return !present.count(k); })));
      // Order isn't fixed here, so the formula does the matching: an outKeys entry of -2 must
      // stand beside -7.
      for (int32_t i = 0; i < keyList.length; ++i) ASSERT_EQ(outValues[i], outKeys[i] * 5 + 3) << i;
    }
  }
}

TEST_F(LookupJobsTest, RangesLongerThanTheBufferGoInBlocksOfOneHundredTwentyEight) {
  const int n = 1000;
  std::vector<int32_t> keys(n), values(n);
  for (int i = 0; i < n; ++i) {
    keys[i] = i;
    values[i] = -i;
  }
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    TestMap set(16, 8);
    // 500 is the one key in the set, so exactly one index in the middle of the range is dropped.
    set.Put(500, 0, false);
    // The arrays have 64 more entries than the capacity given to the lists.
    std::vector<int32_t> outKeys(n + 64, -9), outValues(n + 64, -9);
    ListRecord keyList{outKeys.data(), 0, n, 0, 0}, valueList{outValues.data(), 0, n, 0, 0};
    Record p;
    p.Set(0, keys.data()).Set(16, values.data()).Set(32, &set.record).Set(48, &keyList).Set(56, &valueList);
    // With a single range the survivors come out in index order, so the checks can compare
    // positions exactly. Neither 1000 indices nor 999 survivors divide by 128, so a short last
    // block has to be written too.
    ASSERT_TRUE(Parallel(JobId::FilterPairsNotInHashSetJob, p.bytes, n).aborts.empty());  // one range of 1000
    ASSERT_EQ(keyList.length, n - 1);
    ASSERT_EQ(valueList.length, n - 1);
    for (int i = 0; i < n - 1; ++i) {
      // Positions before 500 hold their own index; after the dropped key all shift by one, so
      // position 499 holds 499 and position 500 holds 501.
      const int32_t want = i < 500 ? i : i + 1;
      ASSERT_EQ(outKeys[i], want);
      ASSERT_EQ(outValues[i], -want);
    }
    EXPECT_EQ(outKeys[n - 1], -9);  // nothing past the survivors
  }
}

}  // namespace
}  // namespace rendertest
