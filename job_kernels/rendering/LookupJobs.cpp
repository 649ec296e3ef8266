// Parallel lookups through index tables and identity-hashed maps, a scatter, and filters that
// append the survivors of each range to shared output lists. Parallel jobs read their record only
// once they have a range, so a job given none touches nothing.
#include "job_kernels/rendering/Containers.h"

namespace flare::FLARE_VARIANT {
namespace {

template <typename T>
T Field(void* jobData, int offset) {
  return *reinterpret_cast<T*>(static_cast<uint8_t*>(jobData) + offset);
}

// The value of the first entry of key in an identity-hashed map, or `missing`.
inline bool LookupValue(const ConcurrentHashMap* map, int32_t key, int32_t* value) {
  const int32_t e = HashMapFind(map, key, BucketOf<KeyHash::Identity>(map, key));
  if (e < 0) return false;
  *value = map->values[e];
  return true;
}

inline bool AbsentFromSet(const ConcurrentHashMap* set, int32_t key) {
  if (LoadRelaxed(&set->allocatedCount) < 1) return true;
  return HashMapFind(set, key, BucketOf<KeyHash::Jenkins>(set, key)) < 0;
}

// Binary search of ascending keys: probe the middle, drop the lower half with the probe.
template <typename K>
bool InSortedKeys(const K* sorted, int32_t count, K key) {
  if (count <= 0) return false;
  int32_t lo = 0;
  int32_t n = count;
  do {
    const int32_t p = lo + n / 2;
    if (sorted[p] == key) return true;
    if (sorted[p] < key) {
      lo = p + 1;
      n = n - 1;
    }
    n = n / 2;
  } while (n > 0);
  return false;
}

// The survivors of a range are gathered in index order in a local buffer of 128 and appended to
// the output list as one block: one atomic add on its length reserves the slots (also for none).
// A longer range goes in sub-blocks of 128, each appended on its own, in index order.
constexpr int32_t kBufferEntries = 128;

void AppendBlock(GrowableList* out, const int32_t* buffer, int32_t k) {
  const int32_t at = FetchAdd(&out->length, k);
  CopyBytes(ListItems(out) + at, buffer, static_cast<uint64_t>(k) * 4);
}

// Calls block(blockBegin, blockEnd) for [begin, end) in sub-blocks of at most 128 indices.
template <typename Block>
void ForEachBlock(int32_t begin, int32_t end, Block&& block) {
  for (int32_t b = begin; b < end; b += kBufferEntries) block(b, end - b > kBufferEntries ? b + kBufferEntries : end);
}

// Appends item(i) for every i of the range that keep(i) accepts.
template <typename Keep, typename Item>
void FilterRange(GrowableList* out, int32_t begin, int32_t end, Keep&& keep, Item&& item) {
  ForEachBlock(begin, end, [&](int32_t blockBegin, int32_t blockEnd) {
    int32_t buffer[kBufferEntries];
    FillBytes(buffer, 0, sizeof buffer);
    int32_t k = 0;
    for (int32_t i = blockBegin; i < blockEnd; ++i)
      if (keep(i)) buffer[k++] = item(i);
    AppendBlock(out, buffer, k);
  });
}
inline int32_t IndexItself(int32_t i) { return i; }

}  // namespace

bool GatherByIndexTablesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t* idx = Field<const int32_t*>(jobData, 0);
    const int32_t* t1 = Field<const int32_t*>(jobData, 16);
    const int32_t* t2 = Field<const int32_t*>(jobData, 48);
    const int32_t* t3 = Field<const int32_t*>(jobData, 248);
    const int32_t* src = Field<const int32_t*>(jobData, 360);
    int32_t* out = Field<int32_t*>(jobData, 424);
    for (int32_t i = begin; i < end; ++i) out[i] = src[t3[t2[t1[idx[i]]]]];
  });
}

bool LookupGatherJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t* const* t1 = Field<const int32_t* const*>(jobData, 16);
    const int32_t* t2 = Field<const int32_t*>(jobData, 40);
    const int32_t* const* t3 = Field<const int32_t* const*>(jobData, 256);
    const int32_t* src = Field<const int32_t*>(jobData, 408);
    const ConcurrentHashMap* map = Field<const ConcurrentHashMap*>(jobData, 424);
    const int32_t* keys = Field<const int32_t*>(jobData, 440);
    int32_t* out = Field<int32_t*>(jobData, 456);
    if (map->allocatedCount <= 0) {
      FillBytes(out + begin, 0, static_cast<uint64_t>(end - begin) * 4);
      return;
    }
    for (int32_t i = begin; i < end; ++i) {
      int32_t v;
      out[i] = LookupValue(map, keys[i], &v) ? src[(*t3)[t2[(*t1)[v]]]] : 0;
    }
  });
}

bool ScatterByIndexJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const uint32_t* idx = Field<const uint32_t*>(jobData, 0);
    const int32_t* values = Field<const int32_t*>(jobData, 16);
    const int32_t* const* table = Field<const int32_t* const*>(jobData, 48);
    int32_t* out = Field<int32_t*>(jobData, 136);
    // Two indices may name one position: whole 32-bit stores, the last one stays.
    for (int32_t i = begin; i < end; ++i) StoreRelaxed(&out[(*table)[idx[i]]], values[i]);
  });
}

bool LookupOrMissJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const ConcurrentHashMap* map = Field<const ConcurrentHashMap*>(jobData, 0);
    const int32_t* keys = Field<const int32_t*>(jobData, 16);
    int32_t* out = Field<int32_t*>(jobData, 32);
    int32_t* missCount = Field<int32_t*>(jobData, 48);
    int32_t misses = 0;
    if (map->allocatedCount <= 0) {
      FillBytes(out + begin, 0xFF, static_cast<uint64_t>(end - begin) * 4);
      misses = end - begin;
    } else {
      for (int32_t i = begin; i < end; ++i) {
        int32_t v;
        if (LookupValue(map, keys[i], &v)) {
          out[i] = v;
        } else {
          out[i] = -1;
          ++misses;
        }
      }
    }
    if (missCount != nullptr && misses > 0) FetchAdd(missCount, misses);
  });
}

bool ExpandKeyRangesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const ConcurrentHashMap* map = Field<const ConcurrentHashMap*>(jobData, 0);
    const int32_t* keys = Field<const int32_t*>(jobData, 16);
    const int32_t* starts = Field<const int32_t*>(jobData, 32);
    const int32_t* counts = Field<const int32_t*>(jobData, 48);
    int32_t* out = Field<int32_t*>(jobData, 64);
    int32_t* missCount = Field<int32_t*>(jobData, 80);
    int32_t* shortCount = Field<int32_t*>(jobData, 88);
    int32_t misses = 0;
    int32_t shorts = 0;
    for (int32_t i = begin; i < end; ++i) {
      const int32_t key = keys[i];
      int32_t e = HashMapFind(map, key, BucketOf<KeyHash::Identity>(map, key));
      if (e < 0) ++misses;
      int32_t* slot = out + starts[i];
      for (int32_t l = 0; l < counts[i]; ++l) {
        if (e >= 0) {
          slot[l] = map->values[e];
          e = HashMapFindNext(map, key, e);
        } else {
          slot[l] = -1;
          ++shorts;
        }
      }
    }
    if (missCount != nullptr && misses > 0) FetchAdd(missCount, misses);
    if (shortCount != nullptr && shorts > 0) FetchAdd(shortCount, shorts);
  });
}

bool FilterBySortedKeysJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const uint32_t* sorted = Field<const uint32_t*>(jobData, 0);
    const int32_t keyCount = Field<int32_t>(jobData, 8);
    const uint8_t* records = *Field<const uint8_t* const*>(jobData, 16);
    GrowableList* out = Field<GrowableList*>(jobData, 24);
    FilterRange(out, begin, end, [&](int32_t i) {
      return InSortedKeys(sorted, keyCount, *reinterpret_cast<const uint32_t*>(records + 64 * int64_t{i} + 12));
    }, IndexItself);
  });
}

bool FilterBySortedKeysSignedJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t* sorted = Field<const int32_t*>(jobData, 0);
    const int32_t keyCount = Field<int32_t>(jobData, 8);
    const uint8_t* records = *Field<const uint8_t* const*>(jobData, 16);
    GrowableList* out = Field<GrowableList*>(jobData, 24);
    FilterRange(out, begin, end, [&](int32_t i) {
      return InSortedKeys(sorted, keyCount, *reinterpret_cast<const int32_t*>(records + 64 * int64_t{i} + 60));
    }, IndexItself);
  });
}

bool FilterNotInHashSetJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t* keys = Field<const int32_t*>(jobData, 0);
    const ConcurrentHashMap* set = Field<const ConcurrentHashMap*>(jobData, 16);
    GrowableList* out = Field<GrowableList*>(jobData, 32);
    FilterRange(out, begin, end, [&](int32_t i) { return AbsentFromSet(set, keys[i]); },
                [&](int32_t i) { return keys[i]; });
  });
}

// The pair lists share one reservation: the slots are taken on the key list, both lists are
// written at them, and the value list's length follows, so pairs never come apart.
bool FilterPairsNotInHashSetJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t* keys = Field<const int32_t*>(jobData, 0);
    const int32_t* values = Field<const int32_t*>(jobData, 16);
    const ConcurrentHashMap* set = Field<const ConcurrentHashMap*>(jobData, 32);
    GrowableList* outKeys = Field<GrowableList*>(jobData, 48);
    GrowableList* outValues = Field<GrowableList*>(jobData, 56);
    ForEachBlock(begin, end, [&](int32_t blockBegin, int32_t blockEnd) {
      int32_t keyBuffer[kBufferEntries];
      int32_t valueBuffer[kBufferEntries];
      FillBytes(keyBuffer, 0, sizeof keyBuffer);
      FillBytes(valueBuffer, 0, sizeof valueBuffer);
      int32_t k = 0;
      for (int32_t i = blockBegin; i < blockEnd; ++i) {
        if (!AbsentFromSet(set, keys[i])) continue;
        keyBuffer[k] = keys[i];
        valueBuffer[k] = values[i];
        ++k;
      }
      const int32_t at = FetchAdd(&outKeys->length, k);
      CopyBytes(ListItems(outKeys) + at, keyBuffer, static_cast<uint64_t>(k) * 4);
      CopyBytes(ListItems(outValues) + at, valueBuffer, static_cast<uint64_t>(k) * 4);
      FetchAdd(&outValues->length, k);
    });
  });
}

}  // namespace flare::FLARE_VARIANT
