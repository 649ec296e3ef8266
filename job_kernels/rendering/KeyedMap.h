// The single-writer operations of a ConcurrentHashMap over any key type: the int32 maps of
// Containers.h, and the draw batch maps whose keys are whole records (DrawBatches.h). A key type
// says how wide a key is, how it hashes and when two keys are equal:
//
//   struct Keys {
//     static constexpr int32_t kBytes;             // the key stride of the keys array
//     static uint32_t Hash(const void* key);        // before the bucket mask
//     static bool Equal(const void* a, const void* b);
//   };
//
// The map's block holds values, keys, next and buckets in that order, each run rounded up to 64
// bytes; with 4-byte keys the first three runs have one size.
#pragma once
#include "job_kernels/rendering/Containers.h"

namespace flare::FLARE_VARIANT {

inline int64_t RoundUp64(int64_t bytes) { return (bytes + 63) & ~int64_t{63}; }

// One block through a handle, with a 64-bit size for the host's allocators: the whole handle goes
// to MallocTracked below index 64, a one-item request of `bytes` to the table entry above.
inline void* AllocateMapBlock(AllocatorHandle handle, int64_t bytes) {
  if (IndexOf(handle) < static_cast<int32_t>(kFirstCustomAllocator))
    return MallocTracked(bytes, 64, static_cast<int32_t>(handle), 1);
  return AllocateThroughHandle(handle, static_cast<int32_t>(handle), 1, static_cast<int32_t>(bytes), 6);
}

template <typename Keys>
inline uint8_t* KeyAt(const ConcurrentHashMap* map, int32_t entry) {
  return reinterpret_cast<uint8_t*>(map->keys) + static_cast<int64_t>(entry) * Keys::kBytes;
}

template <typename Keys>
inline int32_t KeyBucket(const ConcurrentHashMap* map, const void* key) {
  return static_cast<int32_t>(Keys::Hash(key) & static_cast<uint32_t>(map->bucketMask));
}

// The first entry holding key, or -1 (also in a map that never had an entry). No writer may run
// meanwhile; ConcurrentHashMapAdd's readers use HashMapFind instead.
template <typename Keys>
int32_t KeyedFind(const ConcurrentHashMap* map, const void* key) {
  if (map->allocatedCount <= 0) return -1;
  const uint32_t capacity = static_cast<uint32_t>(map->capacity);
  for (int32_t e = map->buckets[KeyBucket<Keys>(map, key)]; static_cast<uint32_t>(e) < capacity; e = map->next[e])
    if (Keys::Equal(KeyAt<Keys>(map, e), key)) return e;
  return -1;
}

// Moves the map into one new block of newCapacity entries and the next power of two of
// newBucketCount buckets, rehashing every chain (each comes out reversed); frees the old block.
template <typename Keys>
void KeyedReallocate(ConcurrentHashMap* map, int32_t newCapacity, int64_t newBucketCount, uint16_t allocatorIndex,
                     uint16_t allocatorVersion) {
  const int64_t buckets = static_cast<int64_t>(NextPowerOfTwo(newBucketCount < 1 ? 1 : static_cast<uint64_t>(newBucketCount)));
  const int32_t oldCapacity = map->capacity;
  const int64_t oldBuckets = static_cast<int64_t>(map->bucketMask) + 1;
  if (newCapacity == oldCapacity && buckets == oldBuckets) return;

  const AllocatorHandle handle = HandleOf(allocatorIndex, allocatorVersion);
  const int64_t wordBytes = RoundUp64(static_cast<int64_t>(newCapacity) * 4);
  const int64_t keyBytes = RoundUp64(static_cast<int64_t>(newCapacity) * Keys::kBytes);
  uint8_t* block = static_cast<uint8_t*>(AllocateMapBlock(handle, 2 * wordBytes + keyBytes + RoundUp64(buckets * 4)));
  int32_t* values = reinterpret_cast<int32_t*>(block);
  uint8_t* keys = block + wordBytes;
  int32_t* next = reinterpret_cast<int32_t*>(block + wordBytes + keyBytes);
  int32_t* heads = reinterpret_cast<int32_t*>(block + 2 * wordBytes + keyBytes);

  // Entries past a smaller new capacity have no place to go.
  const int32_t kept = oldCapacity < newCapacity ? oldCapacity : newCapacity;
  const int32_t copied = map->values != nullptr && kept > 0 ? kept : 0;
  if (copied > 0) {
    CopyBytes(values, map->values, static_cast<uint64_t>(copied) * 4);
    CopyBytes(keys, map->keys, static_cast<uint64_t>(copied) * Keys::kBytes);
    CopyBytes(next, map->next, static_cast<uint64_t>(copied) * 4);
  }
  if (newCapacity > copied) FillBytes(next + copied, 0xFF, static_cast<uint64_t>(newCapacity - copied) * 4);
  FillBytes(heads, 0xFF, static_cast<uint64_t>(buckets) * 4);

  // Every chain onto its new bucket; pushing at the head reverses each chain.
  if (map->buckets != nullptr) {
    const uint32_t mask = static_cast<uint32_t>(buckets - 1);
    for (int64_t ob = 0; ob < oldBuckets; ++ob) {
      int32_t e = map->buckets[ob];
      while (static_cast<uint32_t>(e) < static_cast<uint32_t>(copied)) {
        const int32_t following = next[e];
        const uint32_t nb = Keys::Hash(keys + static_cast<int64_t>(e) * Keys::kBytes) & mask;
        next[e] = heads[nb];
        heads[nb] = e;
        e = following;
      }
    }
  }

  if (map->values != nullptr) ReleaseBlock(map->values, handle, 1, 1, 6, HostFree::WholeHandle);
  if (map->allocatedCount > oldCapacity) map->allocatedCount = oldCapacity;
  map->values = values;
  map->keys = reinterpret_cast<int32_t*>(keys);
  map->next = next;
  map->buckets = heads;
  map->capacity = newCapacity;
  map->bucketMask = static_cast<int32_t>(buckets - 1);
}

// Adds an entry in front of its bucket (refusing a present key unless allowDuplicates), taking it
// from free list 0, another thread's list or the counter, and doubling the map when it is full;
// false for a refused key and at capacity 0x3fffffff.
template <typename Keys>
bool KeyedTryAdd(ConcurrentHashMap* map, const void* key, int32_t value, bool allowDuplicates, uint16_t allocatorIndex,
                 uint16_t allocatorVersion) {
  if (!allowDuplicates && KeyedFind<Keys>(map, key) >= 0) return false;
  int32_t* head0 = FreeListHead(map, 0);
  if (map->allocatedCount >= map->capacity && *head0 < 0) {
    const int32_t n = GetThreadIndexCount();
    for (int32_t u = 1; u < n; ++u) {
      int32_t* head = FreeListHead(map, u);
      const int32_t e = *head;
      if (e >= 0) {
        *head = map->next[e];
        map->next[e] = -1;
        *head0 = e;
        break;
      }
    }
    if (*head0 < 0) {
      if (map->capacity == kMapMostCapacity) return false;
      const int32_t grown = map->capacity == 0 ? 1 : 2 * map->capacity;
      KeyedReallocate<Keys>(map, grown, 2 * static_cast<int64_t>(grown), allocatorIndex, allocatorVersion);
    }
  }
  int32_t e = *head0;
  if (e >= 0) {
    *head0 = map->next[e];
  } else {
    e = map->allocatedCount++;
  }
  const int32_t b = KeyBucket<Keys>(map, key);  // after any growth
  CopyBytes(KeyAt<Keys>(map, e), key, Keys::kBytes);
  map->values[e] = value;
  map->next[e] = map->buckets[b];
  map->buckets[b] = e;
  return true;
}

// Unlinks the first (or every) entry holding key onto free list 0; returns how many went.
template <typename Keys>
int32_t KeyedRemove(ConcurrentHashMap* map, const void* key, bool removeAll) {
  if (map->capacity == 0) return 0;
  int32_t* bucket = &map->buckets[KeyBucket<Keys>(map, key)];
  if (*bucket < 0) return 0;
  int32_t* head0 = FreeListHead(map, 0);
  const uint32_t capacity = static_cast<uint32_t>(map->capacity);
  int32_t removed = 0;
  int32_t previous = -1;
  for (int32_t e = *bucket; static_cast<uint32_t>(e) < capacity;) {
    const int32_t following = map->next[e];
    if (Keys::Equal(KeyAt<Keys>(map, e), key)) {
      if (previous < 0) {
        *bucket = following;
      } else {
        map->next[previous] = following;
      }
      map->next[e] = *head0;
      *head0 = e;
      ++removed;
      if (!removeAll) return 1;
    } else {
      previous = e;
    }
    e = following;
  }
  return removed;
}

// The int32 keys of the maps in Containers.h.
template <KeyHash hash>
struct Int32Keys {
  static constexpr int32_t kBytes = 4;
  static uint32_t Hash(const void* key) {
    const int32_t k = *static_cast<const int32_t*>(key);
    return hash == KeyHash::Jenkins ? HashInt32(k) : static_cast<uint32_t>(k);
  }
  static bool Equal(const void* a, const void* b) {
    return *static_cast<const int32_t*>(a) == *static_cast<const int32_t*>(b);
  }
};

}  // namespace flare::FLARE_VARIANT
