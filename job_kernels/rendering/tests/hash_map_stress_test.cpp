// Eight workers adding overlapping keys to one concurrent map at once, through the job body, each
// with its own copy of the job record holding its thread index. Self-contained (its own minimal
// player, no job host), so the ThreadSanitizer build of the library runs the same test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "job_kernels/frame/State.h"

namespace {

constexpr int kWorkers = 8;

// The player's side: one shared cursor handing out single indices, and eight thread indices.
struct StressRanges {
  uint8_t playerOwned[16];
  int32_t* pairs;
  std::atomic<int32_t> cursor;
  int32_t length;
};
bool NextRange(flare::WorkStealingRanges* ranges, int32_t, int32_t* begin, int32_t* end) {
  auto* r = reinterpret_cast<StressRanges*>(ranges);
  const int32_t b = r->cursor.fetch_add(1);
  if (b >= r->length) return false;
  *begin = b;
  *end = b + 1;
  return true;
}
int32_t ThreadIndexCount() { return kWorkers; }

struct Map {
  static constexpr int32_t kGuard = 0x5A5A5A5A;
  static constexpr int kGuardWords = 32;
  struct Record {
    int32_t* values;
    int32_t* keys;
    int32_t* next;
    int32_t* buckets;
    int32_t capacity, bucketMask, allocatedCount;
    uint8_t unused[20];
    struct Line {
      int32_t head;
      uint8_t rest[60];
    } lines[kWorkers];
  } record{};
  std::vector<int32_t> values, keys, next, buckets;
  Map(int32_t capacity, int32_t bucketCount) {
    for (auto* a : {&values, &keys, &next}) a->assign(capacity + kGuardWords, kGuard);
    buckets.assign(bucketCount + kGuardWords, kGuard);
    std::fill(next.begin(), next.begin() + capacity, -1);
    std::fill(buckets.begin(), buckets.begin() + bucketCount, -1);
    record = {values.data(), keys.data(), next.data(), buckets.data(), capacity, bucketCount - 1, 0, {}, {}};
    for (auto& line : record.lines) line.head = -1;
  }
};

struct AddRecord {
  const int32_t* keys;
  uint64_t unread;
  const int32_t* values;
  uint64_t unread2;
  void* map;
  int32_t threadIndex;
  int32_t unread3;
};
static_assert(offsetof(AddRecord, threadIndex) == 40);

using JobFn = bool (*)(void*, void*, void*, flare::WorkStealingRanges*, int32_t);

// Worker w adds key k with value ValueOf(k, w): an entry's value tells which worker wrote it.
int32_t ValueOf(int32_t key, int worker) { return key * 3 + 1 + (worker << 24); }
int WriterOf(int32_t key, int32_t value) {
  const int32_t diff = value - (key * 3 + 1);
  return diff % (1 << 24) == 0 && diff >= 0 && diff < (kWorkers << 24) ? diff >> 24 : -1;
}

void RunAdds(const flare::VariantTable& variant, Map& map, const std::vector<int32_t>& keys,
             const std::vector<std::vector<int32_t>>& values) {
  void* bodies[flare::kJobCount];
  variant.fillBodies(bodies);
  const JobFn job = reinterpret_cast<JobFn>(bodies[static_cast<int>(flare::JobId::AddToHashMapJob)]);
  flare::g_externalSlots[static_cast<int>(flare::External::Range)] = reinterpret_cast<void*>(&NextRange);
  flare::g_externalSlots[static_cast<int>(flare::External::ThreadCount)] = reinterpret_cast<void*>(&ThreadIndexCount);
  StressRanges ranges{};
  ranges.cursor = 0;
  ranges.length = static_cast<int32_t>(keys.size());
  AddRecord records[kWorkers];
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    records[w] = {keys.data(), 0, values[w].data(), 0, &map.record, w, 0};
    threads.emplace_back([&, w] {
      // Start together, so that the workers' first claims and adds overlap.
      ++ready;
      while (ready.load() < kWorkers) std::this_thread::yield();
      job(&records[w], nullptr, nullptr, reinterpret_cast<flare::WorkStealingRanges*>(&ranges), w);
    });
  }
  for (auto& t : threads) t.join();
}

std::vector<const flare::VariantTable*> Variants() {
  std::vector<const flare::VariantTable*> v = {&flare::x64_sse2::kVariant};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) v.push_back(&flare::avx2::kVariant);
  return v;
}

// Checks what must hold after any interleaving: every key at most once (exactly once when
// `allKeys`), a value some worker gave it, no index at or past capacity anywhere, the arrays'
// guard words intact, and every claimed entry either in a chain or back on a free list; an entry
// on a list that was written (a loser's) is on its writer's own list.
void CheckMap(const Map& map, const std::set<int32_t>& expected, bool allKeys) {
  const int32_t capacity = map.record.capacity;
  std::vector<int> seen(capacity, 0);
  std::set<int32_t> keysFound;
  for (int32_t b = 0; b <= map.record.bucketMask; ++b) {
    for (int32_t e = map.buckets[b]; e != -1; e = map.next[e]) {
      ASSERT_GE(e, 0);
      ASSERT_LT(e, capacity);
      ASSERT_EQ(seen[e]++, 0) << "entry " << e << " twice";
      const int32_t key = map.keys[e];
      ASSERT_TRUE(keysFound.insert(key).second) << "key " << key << " twice";
      ASSERT_EQ(expected.count(key), 1u);
      EXPECT_GE(WriterOf(key, map.values[e]), 0) << "key " << key << " value " << map.values[e];
    }
  }
  if (allKeys) EXPECT_EQ(keysFound.size(), expected.size());
  for (int t = 0; t < kWorkers; ++t) {
    for (int32_t e = map.record.lines[t].head; e != -1; e = map.next[e]) {
      ASSERT_GE(e, 0) << "list " << t << " head state " << e;
      ASSERT_LT(e, capacity);
      ASSERT_EQ(seen[e]++, 0) << "entry " << e << " on a list and elsewhere";
      if (map.keys[e] != Map::kGuard) EXPECT_EQ(WriterOf(map.keys[e], map.values[e]), t) << "entry " << e;
    }
  }
  const int32_t claimed = std::min(map.record.allocatedCount, capacity);
  for (int32_t e = 0; e < capacity; ++e) EXPECT_EQ(seen[e], e < claimed ? 1 : 0) << "entry " << e;
  for (const auto* a : {&map.values, &map.keys, &map.next})
    for (int i = 0; i < Map::kGuardWords; ++i) ASSERT_EQ((*a)[capacity + i], Map::kGuard);
  for (int i = 0; i < Map::kGuardWords; ++i) ASSERT_EQ(map.buckets[map.record.bucketMask + 1 + i], Map::kGuard);
}

TEST(HashMapStress, EightWorkersWithOverlappingKeys) {
  // 500 distinct keys, each added eight times in a row: the workers add one key at once.
  std::vector<int32_t> keys(4000);
  std::vector<std::vector<int32_t>> values(kWorkers, std::vector<int32_t>(4000));
  std::set<int32_t> expected;
  for (int32_t i = 0; i < 4000; ++i) {
    keys[i] = ((i / 8 * 7919) % 500) * 37 - 5000;
    for (int w = 0; w < kWorkers; ++w) values[w][i] = ValueOf(keys[i], w);
    expected.insert(keys[i]);
  }
  struct Case {
    int32_t capacity, buckets;
    bool full;
  } cases[] = {{1024, 256, false}, {500 + 7 * 16, 64, false}, {300, 128, true}, {17, 8, true}};
  for (const flare::VariantTable* v : Variants()) {
    for (const Case& c : cases) {
      for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(testing::Message() << v->name << " capacity " << c.capacity << " round " << round);
        Map map(c.capacity, c.buckets);
        RunAdds(*v, map, keys, values);
        CheckMap(map, expected, !c.full);
        if (HasFatalFailure() || HasFailure()) return;
      }
    }
  }
}

}  // namespace
