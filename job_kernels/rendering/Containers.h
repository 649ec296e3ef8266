// The containers that the rendering jobs share with the player: their byte layouts (the player
// allocates, disposes and reads them), the key hash, and the operations the jobs perform on them.
//
// - ConcurrentHashMap: int32 keys to int32 values, chained buckets, one free list per worker thread
//   so that many workers can add at once (ConcurrentHashMapAdd); single-writer adds that grow it
//   (HashMapTryAdd), removal (HashMapRemove) and rehashing into a new block (HashMapReallocate).
// - IntHashSet: int32 keys with optional fixed-size values, single writer.
// - GrowableList: a resizable array of items (32-bit, or larger records with GrowList's item size).
//
// Every map uses one hash for good: HashInt32 (KeyHash::Jenkins) or the key itself
// (KeyHash::Identity); a map looked up with the other hash silently finds nothing.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "job_kernels/frame/Job.h"
#include "job_kernels/rendering/Atomics.h"

namespace flare::FLARE_VARIANT {

// ---------------------------------------------------------------- records

struct ConcurrentHashMap {
  int32_t* values;
  int32_t* keys;
  int32_t* next;     // chain links, and the links of the free lists
  int32_t* buckets;  // bucketMask + 1 chain heads
  int32_t capacity;
  int32_t bucketMask;
  int32_t allocatedCount;  // entries ever handed out; may run past capacity under parallel writers
  uint8_t unused[20];
  // freeListHead[t] follows at byte 64 + 64 * t, one cache line per thread index.
};
static_assert(sizeof(ConcurrentHashMap) == 64 && offsetof(ConcurrentHashMap, allocatedCount) == 40);

// Free-list head states besides an entry index.
inline constexpr int32_t kFreeListEmpty = -1;
inline constexpr int32_t kFreeListRefilling = -2;
inline constexpr int32_t kFreeListLocked = -3;
inline constexpr int32_t kMapMostCapacity = 0x3fffffff;

inline int32_t* FreeListHead(ConcurrentHashMap* map, int32_t threadIndex) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(map) + 64 + 64 * static_cast<int64_t>(threadIndex));
}

struct IntHashSet {
  uint8_t* buffer;  // the block: capacity * valueSize value bytes first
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
  AllocatorHandle allocator;
};
static_assert(sizeof(IntHashSet) == 64 && offsetof(IntHashSet, bucketCapacity) == 44 &&
              offsetof(IntHashSet, allocator) == 60);
inline constexpr int32_t kSetMostCapacity = 0x20000000;

struct GrowableList {
  void* items;
  int32_t length;
  int32_t capacity;
  AllocatorHandle allocator;
  uint32_t unused;
};
static_assert(sizeof(GrowableList) == 24 && offsetof(GrowableList, allocator) == 16);

inline int32_t* ListItems(GrowableList* list) { return static_cast<int32_t*>(list->items); }

// {int32* items; count}, the id lists handed to the direct-call jobs.
struct KeyList {
  int32_t* items;
  int32_t count;
  uint32_t unused;
};
static_assert(sizeof(KeyList) == 16);

// The index of an instance handle: bit 0 is the instance type, whose base the rest is added to;
// the handle -1 stays -1.
inline int32_t IndexOfInstanceHandle(int32_t handle, const int32_t* typeBase) {
  if (handle == -1) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(handle >> 1) + static_cast<uint32_t>(typeBase[handle & 1]));
}

// ---------------------------------------------------------------- hashes and sizes

// Robert Jenkins' 32-bit integer hash.
inline uint32_t HashInt32(int32_t key) {
  uint32_t h = static_cast<uint32_t>(key);
  h = h + 0x7ed55d16u + (h << 12);
  h = (h ^ 0xc761c23cu) ^ (h >> 19);
  h = (h + 0x165667b1u) + (h << 5);
  h = (h + 0xd3a2646cu) ^ (h << 9);
  h = (h + 0xfd7046c5u) + (h << 3);
  h = (h ^ 0xb55a4f09u) ^ (h >> 16);
  return h;
}

enum class KeyHash { Jenkins, Identity };

template <KeyHash hash>
inline int32_t BucketOf(const ConcurrentHashMap* map, int32_t key) {
  const uint32_t h = hash == KeyHash::Jenkins ? HashInt32(key) : static_cast<uint32_t>(key);
  return static_cast<int32_t>(h & static_cast<uint32_t>(map->bucketMask));
}

// The next power of two of n (n itself when it is one), for n >= 1, in 64 bits.
inline uint64_t NextPowerOfTwo(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Capacity of a grown list for n items: the next power of two of max(n, 16), at most 0x7fffffff.
inline int32_t ListCapacityFor(int32_t n) {
  uint32_t v = static_cast<uint32_t>(n < 16 ? 16 : n) - 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  if (v > 0x7ffffffeu) v = 0x7ffffffeu;
  return static_cast<int32_t>(v + 1);
}

inline AllocatorHandle HandleOf(uint16_t index, uint16_t version) {
  return static_cast<AllocatorHandle>(index) | static_cast<AllocatorHandle>(version) << 16;
}
inline int32_t IndexOf(AllocatorHandle handle) { return static_cast<int32_t>(handle & 0xFFFFu); }

// How a block's free reaches a host allocator (index below 64).
enum class HostFree {
  WholeHandle,        // FreeTracked(pointer, handle)
  IndexAlone,         // FreeTracked(pointer, index)
  IndexAloneSkipOne,  // the same, and no call at all for index 1, which owns nothing
};

// Frees one block through its allocator: a free request to the custom allocator table for index
// 64 and above, FreeTracked as `form` says otherwise.
void ReleaseBlock(void* pointer, AllocatorHandle handle, int32_t bytesPerItem, int32_t allocatedItems,
                  uint8_t log2Alignment, HostFree form);

// ---------------------------------------------------------------- map operations

// The first entry of the bucket's chain holding key, or -1 (none in a map that never had one).
int32_t HashMapFind(const ConcurrentHashMap* map, int32_t key, int32_t bucket);
// The next entry after `entry` along its chain that holds the same key, or -1 (multi-value maps).
int32_t HashMapFindNext(const ConcurrentHashMap* map, int32_t key, int32_t entry);

// Claims a free entry for thread index t: its own list, a new run of 16 from the shared counter,
// or another thread's list. -1 when the map is full (it never grows under parallel writers).
int32_t ConcurrentHashMapTakeEntry(ConcurrentHashMap* map, int32_t threadIndex);
// Adds key (HashInt32 buckets) unless present; parallel-safe with distinct thread indices. False
// when the key was there, and also when the map is full (then nothing is written).
bool ConcurrentHashMapAdd(ConcurrentHashMap* map, int32_t key, int32_t value, int32_t threadIndex);

// Single writer: adds an entry (refusing a present key unless allowDuplicates), growing the map
// when it is full; false for a refused key and at capacity 0x3fffffff.
template <KeyHash hash>
bool HashMapTryAdd(ConcurrentHashMap* map, int32_t key, int32_t value, bool allowDuplicates, uint16_t allocatorIndex,
                   uint16_t allocatorVersion);
// Single writer: moves the map into one new block of newCapacity entries and the next power of two
// of newBucketCount buckets, rehashing every chain; frees the old block.
template <KeyHash hash>
void HashMapReallocate(ConcurrentHashMap* map, int32_t newCapacity, int64_t newBucketCount, uint16_t allocatorIndex,
                       uint16_t allocatorVersion);
// Single writer, identity hash: unlinks the first (or every) entry of key onto free list 0;
// returns how many went.
int32_t HashMapRemove(ConcurrentHashMap* map, int32_t key, bool removeAll);

// ---------------------------------------------------------------- set operations (single writer)

// Adds *key, growing the set when needed: the new entry, or -1 when the key is present or the set
// is full at its largest capacity (0x20000000).
// The caller writes the entry's value bytes at buffer + entry * valueSize.
int32_t HashSetAdd(IntHashSet* set, const int32_t* key);
void HashSetResize(IntHashSet* set, int32_t newCapacity, int32_t newBucketCapacity);

// ---------------------------------------------------------------- list operations (single writer)

// Sets the list's capacity to exactly newCapacity (items of itemBytes bytes), keeping what fits.
void GrowList(GrowableList* list, const AllocatorHandle* allocator, int32_t newCapacity, int32_t itemBytes = 4);
// Appends one 32-bit item, growing to ListCapacityFor(length + 1) when full.
void ListAppend(GrowableList* list, int32_t item);

}  // namespace flare::FLARE_VARIANT
