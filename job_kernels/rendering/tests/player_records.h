// The container records and job data of the rendering jobs as the player lays them out: the tests'
// own mirror of the byte layouts (so a layout slip in the library shows), shared by the rendering
// tests and the benchmarks that run the same jobs.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace rendertest {

// The player's map record: four array pointers, capacity, mask, count, then one 64-byte free-list
// line per thread index.
struct MapRecord {
  int32_t* values;
  int32_t* keys;
  int32_t* next;
  int32_t* buckets;
  int32_t capacity;
  int32_t bucketMask;
  int32_t allocatedCount;
  uint8_t unused[20];
  struct Line {
    int32_t head;
    uint8_t rest[60];
  } lines[16];
};
static_assert(offsetof(MapRecord, allocatedCount) == 40 && offsetof(MapRecord, lines) == 64 && sizeof(MapRecord::Line) == 64);

struct SetRecord {
  uint8_t* buffer;
  int32_t* keys;
  int32_t* next;
  int32_t* buckets;
  int32_t count;
  int32_t capacity;
  uint8_t log2MinGrowth;
  uint8_t unused[3];
  int32_t bucketCapacity;
  int32_t allocatedIndex;
  int32_t firstFree;
  int32_t valueSize;
  uint32_t allocator;
};
static_assert(sizeof(SetRecord) == 64 && offsetof(SetRecord, allocator) == 60);

struct ListRecord {
  void* items;
  int32_t length;
  int32_t capacity;
  uint32_t allocator;
  uint32_t unused;
};
static_assert(sizeof(ListRecord) == 24);

// {int32* items; count}, the id lists of the direct-call jobs.
struct KeyList {
  int32_t* items;
  int32_t count;
  uint32_t unused = 0;
};
static_assert(sizeof(KeyList) == 16);

inline uint32_t Jenkins(int32_t key) {
  uint32_t h = static_cast<uint32_t>(key);
  h = h + 0x7ed55d16u + (h << 12);
  h = (h ^ 0xc761c23cu) ^ (h >> 19);
  h = (h + 0x165667b1u) + (h << 5);
  h = (h + 0xd3a2646cu) ^ (h << 9);
  h = (h + 0xfd7046c5u) + (h << 3);
  h = (h ^ 0xb55a4f09u) ^ (h >> 16);
  return h;
}

// A map whose arrays live in test memory, each followed by guard words that must stay intact.
struct TestMap {
  static constexpr int32_t kGuard = 0x5A5A5A5A;
  static constexpr int kGuardWords = 64;
  MapRecord record{};
  std::vector<int32_t> values, keys, next, buckets;

  TestMap(int32_t capacity, int32_t bucketCount) {
    for (auto* a : {&values, &keys, &next}) a->assign(capacity + kGuardWords, kGuard);
    buckets.assign(bucketCount + kGuardWords, kGuard);
    std::fill(next.begin(), next.begin() + capacity, -1);
    std::fill(buckets.begin(), buckets.begin() + bucketCount, -1);
    record.values = values.data();
    record.keys = keys.data();
    record.next = next.data();
    record.buckets = buckets.data();
    record.capacity = capacity;
    record.bucketMask = bucketCount - 1;
    for (auto& line : record.lines) line.head = -1;
  }
  bool GuardsIntact() const {
    for (const auto* a : {&values, &keys, &next})
      for (int i = 0; i < kGuardWords; ++i)
        if ((*a)[record.capacity + i] != kGuard) return false;
    for (int i = 0; i < kGuardWords; ++i)
      if (buckets[record.bucketMask + 1 + i] != kGuard) return false;
    return true;
  }
  // The entries of a chain or a free list, in order (stops at the first index outside the arrays).
  std::vector<int32_t> Walk(int32_t from) const {
    std::vector<int32_t> out;
    for (int32_t e = from; e >= 0 && e < record.capacity && out.size() <= values.size(); e = next[e]) out.push_back(e);
    return out;
  }
  std::vector<int32_t> FreeList(int t) const { return Walk(record.lines[t].head); }
  // Adds as a single writer in front of its bucket (the identity or the Jenkins hash).
  void Put(int32_t key, int32_t value, bool identity) {
    const int32_t e = record.allocatedCount++;
    const uint32_t b = (identity ? static_cast<uint32_t>(key) : Jenkins(key)) & static_cast<uint32_t>(record.bucketMask);
    keys[e] = key;
    values[e] = value;
    next[e] = buckets[b];
    buckets[b] = e;
  }
};

// Job data as the player lays it out: fields at byte offsets of a zeroed record.
struct JobRecord {
  alignas(8) uint8_t bytes[1024] = {};
  template <typename T>
  JobRecord& Set(int offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof value);
    return *this;
  }
};

}  // namespace rendertest
