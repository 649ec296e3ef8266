// The concurrent map's entry claims and adds, the single-writer upsert that grows a map, and the
// prefix sum that sizes a list.
#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

// Runs the map and list jobs once per code variant on memory the tests own, then reads the raw
// arrays to see what each job did. AddOn sends one key at a time under a chosen thread index,
// which makes the claims of entries predictable enough to name exact entry numbers. The
// multi-worker test can't predict entries, so it compares only the contents, gathered by Contents.
// The upsert and prefix-sum tests run a single job and also check the allocations and frees that
// JobHost has logged.
class HashMapJobsTest : public RenderingTest {};

// Mirrors the job's record byte for byte: the map pointer sits at 32 and the thread index at 40.
// Fields can't be reordered, because the host is given offset 40 as a plain number.
struct AddRecord {
  const int32_t* keys;
  uint64_t unread;
  const int32_t* values;
  uint64_t unread2;
  MapRecord* map;
  int32_t threadIndex;
  int32_t unread3;
};
static_assert(sizeof(AddRecord) == 48 && offsetof(AddRecord, threadIndex) == 40);

// Adds one key on thread index t, as one worker's call.
void AddOn(TestMap& map, int32_t t, int32_t key, int32_t value) {
  // Key and value are passed as arrays of length one, so the job must run over exactly one index.
  AddRecord record{&key, 0, &value, 0, &map.record, t, 0};
  EXPECT_TRUE(RenderingTest::Parallel(JobId::AddToHashMapJob, &record, 1).aborts.empty());
}

std::vector<int32_t> Indices(int32_t from, int32_t to) {
  // The end is exclusive, as in Indices(1, 16), which gives 1 to 15. A value of to below from
  // would turn into a huge unsigned size.
  std::vector<int32_t> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST_F(HashMapJobsTest, KeyHashIsJenkinsInteger) {
  // Pins the test helper itself to known values first, since later checks use it to work out the
  // expected bucket.
  EXPECT_EQ(Jenkins(0), 0x6b4ed927u);
  EXPECT_EQ(Jenkins(1), 0xb48681b6u);
  EXPECT_EQ(Jenkins(-1), 0xfe64c182u);
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    TestMap map(64, 1024);
    for (int32_t key : {0, 1, -1, 77, 123456}) {
      AddOn(map, 0, key, 1);
      // With 1024 buckets the mask is 1023, so key 0 lands in bucket 0x6b4ed927 & 0x3ff = 295. The
      // key just added must be at the head of its chain.
      const int32_t head = map.buckets[Jenkins(key) & 1023];
      ASSERT_GE(head, 0) << key;
      EXPECT_EQ(map.keys[head], key);
    }
  }
}

TEST_F(HashMapJobsTest, ThreadsClaimRunsOfSixteenFromTheSharedCounter) {
  for (const flare::VariantTable* v : Variants()) {
    SCOPED_TRACE(v->name);
    Use(*v);
    // Capacity 40 is two full runs of sixteen and a short one of eight, so the third claim has to
    // be cut at the end of the arrays.
    TestMap map(40, 16);
    AddOn(map, 3, 100, 1);
    EXPECT_EQ(map.keys[0], 100);
    // The run's first entry holds the key and the other fifteen go on the claiming thread's list
    // in rising order.
    EXPECT_EQ(map.FreeList(3), Indices(1, 16));
    AddOn(map, 5, 101, 2);
    EXPECT_EQ(map.keys[16], 101);
    EXPECT_EQ(map.FreeList(5), Indices(17, 32));
    AddOn(map, 0, 102, 3);  // only 8 are left: 32 for the caller, 33..39 on its list
    EXPECT_EQ(map.keys[32], 102);
    EXPECT_EQ(map.FreeList(0), Indices(33, 40));
    // The counter moves by a full sixteen per claim even when the run is cut, so three claims
    // leave 48 with a capacity of 40. It can't be read as the number of usable entries without
    // clamping.
    EXPECT_EQ(map.record.allocatedCount, 48);

    // The first claim takes 0 to 15 and leaves the counter at 16, so the second gets entry 16
    // alone and has nothing to put on its list.
    TestMap small(17, 16);
    AddOn(small, 0, 1, 1);
    AddOn(small, 1, 2, 2);  // the claim sees c = capacity - 1
    EXPECT_EQ(small.keys[16], 2);
    EXPECT_EQ(small.record.lines[1].head, -1);
  }
}

TEST_F(HashMapJobsTest, AFullMapStealsFromTheNextThreadsAndThenRefusesWithinItsArrays) {
  for (const flare::VariantTable* v : Variants()) {
    SCOPED_TRACE(v->name);
    Use(*v);
    // Two runs use up all 32 entries, so a third thread can get one only from another thread's
    // list.
    TestMap map(32, 16);
    int32_t key = 1000;
    AddOn(map, 0, key++, 0);  // 0, list 1..15
    AddOn(map, 1, key++, 0);  // 16, list 17..31
    AddOn(map, 7, key, 0);    // no room: steals from thread (7 + 1) mod 8 = 0 first
    // The key is advanced only after the check, so the add above and this comparison use the same
    // value, 1002.
    EXPECT_EQ(map.keys[1], key++);
    // Fourteen adds on thread 0 use entries 2 to 15, as entry 1 was stolen.
    for (int i = 2; i < 16; ++i) AddOn(map, 0, key++, 0);
    EXPECT_TRUE(map.FreeList(0).empty());
    AddOn(map, 7, key, 0);  // list 0 is empty now: list 1 next
    EXPECT_EQ(map.keys[17], key++);
    for (int i = 18; i < 32; ++i) AddOn(map, 1, key++, 0);
    // Every entry is in use: the add is refused, nothing is written, no index past the arrays.
    const std::vector<int32_t> keysBefore = map.keys;
    AddOn(map, 4, 5555, 9);
    EXPECT_EQ(map.keys, keysBefore);
    EXPECT_TRUE(map.GuardsIntact());
    // A refused add must leave the heads at exactly -1, the empty mark, and not at some other
    // negative value.
    for (int t = 0; t < 8; ++t) EXPECT_EQ(map.record.lines[t].head, -1) << t;
  }
}

TEST_F(HashMapJobsTest, PresentKeysKeepTheirValue) {
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    TestMap map(64, 8);
    const int32_t keys[] = {5, 6, 5, 6, 5};
    const int32_t values[] = {1, 2, 3, 4, 5};
    // All five items go through one record with thread index 2, so a single list accounts for the
    // entries used.
    AddRecord record{keys, 0, values, 0, &map.record, 2, 0};
    ASSERT_TRUE(Parallel(JobId::AddToHashMapJob, &record, 5).aborts.empty());
    std::map<int32_t, int32_t> found;
    for (int32_t b = 0; b < 8; ++b)
      for (int32_t e : map.Walk(map.buckets[b])) found[map.keys[e]] = map.values[e];
    // The first value given for a key stays: 3, 4 and 5 belong to repeats and are dropped.
    EXPECT_EQ(found, (std::map<int32_t, int32_t>{{5, 1}, {6, 2}}));
    // Only entries 0 and 1 are used up; the three repeated keys cost none.
    EXPECT_EQ(map.FreeList(2), Indices(2, 16));
  }
}

// Every key of a map, with its value, walking each bucket.
std::map<int32_t, int32_t> Contents(const TestMap& map) {
  std::map<int32_t, int32_t> out;
  // The mask is the bucket count less one, hence the inclusive bound.
  for (int32_t b = 0; b <= map.record.bucketMask; ++b)
    for (int32_t e : map.Walk(map.buckets[b])) {
      EXPECT_EQ(Jenkins(map.keys[e]) & map.record.bucketMask, static_cast<uint32_t>(b));
      // emplace fails on a key already seen, which catches two workers each linking an entry for
      // the same key.
      EXPECT_TRUE(out.emplace(map.keys[e], map.values[e]).second) << "key twice: " << map.keys[e];
    }
  return out;
}

TEST_F(HashMapJobsTest, WorkersOnTheirOwnRecordCopiesFillOneAndTwoMaps) {
  std::vector<int32_t> keys(3000), valuesA(3000), valuesB(3000);
  std::map<int32_t, int32_t> wantA, wantB;
  std::mt19937 random(7);
  for (size_t i = 0; i < keys.size(); ++i) {
    // 3000 draws from 900 possible keys give many repeats. Values depend on the key alone, so the
    // expected map is the same whichever worker adds a key first.
    keys[i] = static_cast<int32_t>(random() % 900);
    valuesA[i] = keys[i] + 1;
    valuesB[i] = -keys[i];
    wantA[keys[i]] = valuesA[i];
    wantB[keys[i]] = valuesB[i];
  }
  host::RunOptions options;
  options.workers = 8;
  options.policy = host::RangePolicy::RandomSplits;
  for (const flare::VariantTable* v : Variants()) {
    SCOPED_TRACE(v->name);
    Use(*v);
    TestMap one(1024, 256);
    // The -1 is a placeholder: the offsets below tell the host where each worker's copy of the
    // record takes its own thread index.
    AddRecord record{keys.data(), 0, valuesA.data(), 0, &one.record, -1, 0};
    options.recordBytes = sizeof record;
    options.threadIndexOffsets = {40};
    ASSERT_TRUE(Parallel(JobId::AddToHashMapJob, &record, 3000, options).aborts.empty());
    EXPECT_EQ(Contents(one), wantA);

    // The bucket counts differ on purpose: placing a key with the other map's mask would fail the
    // bucket check in Contents.
    TestMap a(1024, 128), b(1024, 512);
    // The values for B come before those for A, while map A comes before map B. The two thread
    // indices fall at 56 and 72, the offsets given to the host below.
    struct {
      const int32_t* keys;
      uint64_t u0;
      const int32_t* valuesB;
      uint64_t u1;
      const int32_t* valuesA;
      uint64_t u2;
      MapRecord* mapA;
      int32_t threadIndexA, u3;
      MapRecord* mapB;
      int32_t threadIndexB, u4;
    } two{keys.data(), 0, valuesB.data(), 0, valuesA.data(), 0, &a.record, -1, 0, &b.record, -1, 0};
    options.recordBytes = sizeof two;
    options.threadIndexOffsets = {56, 72};
    ASSERT_TRUE(Parallel(JobId::AddToTwoHashMapsJob, &two, 3000, options).aborts.empty());
    EXPECT_EQ(Contents(a), wantA);
    EXPECT_EQ(Contents(b), wantB);
  }
}

// The item count is in the record, as Single is called without a length. The two 16-bit allocator
// halves at 40 read as one little-endian word: index 5 and version 3 make 0x30005.
struct UpsertRecord {
  const int32_t* keys;
  uint32_t n, unread;
  const int32_t* values;
  uint64_t unread2;
  MapRecord* map;
  uint16_t allocatorIndex, allocatorVersion;
};
static_assert(offsetof(UpsertRecord, allocatorIndex) == 40);

TEST_F(HashMapJobsTest, UpsertGrowsAnEmptyMapAndSkipsKeyZero) {
  for (const flare::VariantTable* v : Variants()) {
    SCOPED_TRACE(v->name);
    Use(*v);
    TestMap map(0, 1);  // capacity 0: the arrays are allocated on the first add
    map.record = MapRecord{};
    // Zero would name entry 0 as free, so the cleared heads must be set to -1.
    for (auto& line : map.record.lines) line.head = -1;
    const int32_t keys[] = {0, 9};
    const int32_t values[] = {70, 90};
    UpsertRecord record{keys, 2, 0, values, 0, &map.record, 5, 3};
    ASSERT_TRUE(Single(JobId::HashMapUpsertJob, &record).aborts.empty());
    EXPECT_EQ(map.record.capacity, 1);
    EXPECT_EQ(map.record.bucketMask, 1);
    auto allocations = JobHost::Instance().Allocations();
    ASSERT_EQ(allocations.size(), 1u);
    // Capacity 1 needs 4 bytes each for values, keys and next, and 8 for two buckets; each array
    // takes a whole 64-byte line, 256 in all.
    EXPECT_EQ(allocations[0].size, 3 * 64 + 64);
    EXPECT_EQ(allocations[0].alignment, 64);
    EXPECT_EQ(allocations[0].allocator, 0x30005);
    EXPECT_EQ(allocations[0].flag, 1);
    // The values array starts the block, so its pointer is also the one to free.
    EXPECT_EQ(static_cast<void*>(map.record.values), allocations[0].pointer);

    // Three more: the present key is overwritten; the map doubles twice, freeing each old block.
    const int32_t more[] = {9, 4, 7, 8};
    const int32_t moreValues[] = {91, 40, 70, 80};
    UpsertRecord again{more, 4, 0, moreValues, 0, &map.record, 5, 3};
    ASSERT_TRUE(Single(JobId::HashMapUpsertJob, &again).aborts.empty());
    EXPECT_EQ(map.record.capacity, 4);
    EXPECT_EQ(map.record.bucketMask, 7);
    EXPECT_EQ(map.record.allocatedCount, 4);
    std::map<int32_t, int32_t> found;
    // The walk goes through the record's own pointers, because the grown arrays no longer lie in
    // the TestMap vectors.
    for (int32_t b = 0; b <= map.record.bucketMask; ++b)
      for (int32_t e = map.record.buckets[b]; e >= 0 && e < map.record.capacity; e = map.record.next[e]) {
        EXPECT_EQ(Jenkins(map.record.keys[e]) & 7u, static_cast<uint32_t>(b));
        found[map.record.keys[e]] = map.record.values[e];
      }
    EXPECT_EQ(found, (std::map<int32_t, int32_t>{{9, 91}, {4, 40}, {7, 70}, {8, 80}}));
    const auto frees = JobHost::Instance().Frees();
    // Capacity goes 1, 2, 4 and the buckets 2, 4, 8, so two old blocks are freed and one stays
    // live.
    ASSERT_EQ(frees.size(), 2u);
    for (const auto& f : frees) EXPECT_EQ(f.allocator, 0x30005);
    EXPECT_EQ(JobHost::Instance().LiveBlocks(), 1u);
    ExpectCleanAllocators();
  }
}

TEST_F(HashMapJobsTest, PrefixSumSizesTheList) {
  // The counts add up to 8. Capacity 4 must grow, to 16 and not just 8, while capacity 8 fits
  // exactly and stays. Allocator index 5 frees the old block and index 1 does not.
  struct Case {
    uint32_t allocator;
    int32_t capacity;
    int32_t wantCapacity;
    size_t wantFrees;
  } cases[] = {{0x20005, 4, 16, 1}, {1, 4, 16, 0}, {5, 8, 8, 0}};
  for (const flare::VariantTable* v : Variants()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << v->name << " allocator " << c.allocator << " capacity " << c.capacity);
      Use(*v);
      int32_t* items = static_cast<int32_t*>(HostBlock(4 * c.capacity, c.allocator & 0xFFFF));
      // Fills the whole capacity though the length is only 2, so the check after growth also
      // covers items past the old length.
      for (int i = 0; i < c.capacity; ++i) items[i] = 100 + i;
      ListRecord list{items, 2, c.capacity, c.allocator, 0};
      const int32_t counts[] = {3, 0, 5};
      int32_t offsets[3] = {-1, -1, -1};
      struct {
        const int32_t* counts;
        uint32_t n, u0;
        int32_t* offsets;
        uint64_t u1;
        ListRecord* list;
      } record{counts, 3, 0, offsets, 0, &list};
      ASSERT_TRUE(Single(JobId::PrefixSumGrowListJob, &record).aborts.empty());
      EXPECT_EQ(std::vector<int32_t>(offsets, offsets + 3), (std::vector<int32_t>{0, 3, 3}));
      // The total replaces the old length of 2 and is not added to it.
      EXPECT_EQ(list.length, 8);
      EXPECT_EQ(list.capacity, c.wantCapacity);
      const int32_t* now = static_cast<const int32_t*>(list.items);
      for (int i = 0; i < c.capacity; ++i) EXPECT_EQ(now[i], 100 + i);  // kept across the growth
      EXPECT_EQ(JobHost::Instance().Frees().size(), c.wantFrees);
      if (c.wantCapacity != c.capacity) {
        const auto allocations = JobHost::Instance().Allocations();
        EXPECT_EQ(allocations.back().size, 4 * c.wantCapacity);
        EXPECT_EQ(allocations.back().allocator, static_cast<int32_t>(c.allocator & 0xFFFF));  // the index alone
      }
      ExpectCleanAllocators();
    }
  }
}

}  // namespace
}  // namespace rendertest
