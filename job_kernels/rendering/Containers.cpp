// The container operations of Containers.h.
#include "job_kernels/rendering/Containers.h"
#include "job_kernels/rendering/KeyedMap.h"

namespace flare::FLARE_VARIANT {
namespace {

// Keeps int32 keys in a map and a set, and items in a resizable list, all on raw blocks from
// numbered allocators. Map and set entries are indices into parallel arrays; next links them into
// bucket chains or, when unused, into free lists. A parallel add goes from HashMapFind to
// ConcurrentHashMapTakeEntry and then publishes its entry with a compare-exchange on the bucket
// head. The set and list code uses plain loads and stores, so it needs a single thread. HashSetAdd
// and HashSetResize call each other, and growing replaces the block, so earlier pointers into it
// no longer hold.
inline int32_t Min32(int32_t a, int32_t b) { return a < b ? a : b; }
inline void Pause() { __builtin_ia32_pause(); }

// Pops the head entry of a free list: locks the head, then unlocks it with the rest of the list,
// so that no other thread pops the same entry meanwhile. Returns the entry, or the head's negative
// state when the list has none.
int32_t PopFreeList(ConcurrentHashMap* map, int32_t* head) {
  for (;;) {
    const int32_t h = LoadAcquire(head);
    if (h == kFreeListLocked) {
      Pause();
      continue;
    }
    if (h < 0) return h;
    if (!CompareExchange(head, h, kFreeListLocked)) continue;
    // One exchange both removes h and unlocks the list. The link can be read relaxed because no
    // other thread pops or pushes here while the head is locked.
    Exchange(head, LoadRelaxed(&map->next[h]));
    // ConcurrentHashMapAdd leaves next[e] untouched when it fills an empty bucket, so a popped
    // entry must not still point into the free list.
    StoreRelaxed(&map->next[h], -1);
    return h;
  }
}

// Needs no lock of its own: entry is linked to the head it saw, and if the head moved meanwhile
// the loop links it again. A head of -1 becomes the link that ends the list.
void PushFreeList(ConcurrentHashMap* map, int32_t* head, int32_t entry) {
  for (;;) {
    const int32_t h = LoadAcquire(head);
    if (h == kFreeListLocked) {
      Pause();
      continue;
    }
    StoreRelaxed(&map->next[entry], h);
    if (CompareExchange(head, h, entry)) return;
  }
}

// Whether the chain from `entry` holds key.
bool ChainHolds(const ConcurrentHashMap* map, int32_t entry, int32_t key) {
  const uint32_t capacity = static_cast<uint32_t>(map->capacity);
  // As unsigned, a link of -1 becomes 0xffffffff, which fails the compare with capacity, so one
  // test covers both the chain's end and the array bound.
  for (int32_t e = entry; static_cast<uint32_t>(e) < capacity; e = LoadAcquire(&map->next[e]))
    if (map->keys[e] == key) return true;
  return false;
}

}  // namespace

void ReleaseBlock(void* pointer, AllocatorHandle handle, int32_t bytesPerItem, int32_t allocatedItems,
                  uint8_t log2Alignment, HostFree form) {
  const int32_t index = IndexOf(handle);
  // The low 16 bits of a handle are the index, the high 16 the version. For 0x00020003 the index
  // is 3: WholeHandle passes on 0x00020003, the other forms pass 3.
  if (index < static_cast<int32_t>(kFirstCustomAllocator)) {
    if (form == HostFree::IndexAloneSkipOne && index == 1) return;
    FreeTracked(pointer, form == HostFree::WholeHandle ? static_cast<int32_t>(handle) : index);
    return;
  }
  FreeThroughHandle(handle, static_cast<int32_t>(handle), pointer, bytesPerItem, allocatedItems, log2Alignment);
}

// ---------------------------------------------------------------- map

int32_t HashMapFind(const ConcurrentHashMap* map, int32_t key, int32_t bucket) {
  if (LoadRelaxed(&map->allocatedCount) <= 0) return -1;
  const uint32_t capacity = static_cast<uint32_t>(map->capacity);
  for (int32_t e = LoadAcquire(&map->buckets[bucket]); static_cast<uint32_t>(e) < capacity;
       e = LoadAcquire(&map->next[e]))
    if (map->keys[e] == key) return e;
  return -1;
}

// entry is used unchecked, so a caller's loop must stop at the first -1 and not pass it back in.
int32_t HashMapFindNext(const ConcurrentHashMap* map, int32_t key, int32_t entry) {
  const uint32_t capacity = static_cast<uint32_t>(map->capacity);
  for (int32_t e = LoadAcquire(&map->next[entry]); static_cast<uint32_t>(e) < capacity;
       e = LoadAcquire(&map->next[e]))
    if (map->keys[e] == key) return e;
  return -1;
}

// Two threads must not use one threadIndex at the same time: the exchanges below overwrite the own
// list head whatever it holds, so entries published there by a second owner would be lost.
int32_t ConcurrentHashMapTakeEntry(ConcurrentHashMap* map, int32_t threadIndex) {
  int32_t* own = FreeListHead(map, threadIndex);
  const int32_t popped = PopFreeList(map, own);
  if (popped >= 0) return popped;

  // A new run of up to 16 entries from the shared counter: the first for the caller, the rest
  // for this thread's list.
  Exchange(own, kFreeListRefilling);
  const int32_t capacity = map->capacity;
  // Testing before the add bounds the counter: once it reaches capacity nobody adds again, so only
  // threads already past this test push it further, by 16 each.
  if (LoadRelaxed(&map->allocatedCount) < capacity) {
    const int32_t c = FetchAdd(&map->allocatedCount, 16);
    if (c < capacity - 1) {
      // With capacity 20 and c = 16, k is 4: entry 16 goes to the caller, 17 links to 18, 18 to
      // 19, and 19 ends the list. The counter then stands at 32.
      const int32_t k = Min32(capacity - c, 16);
      for (int32_t i = 1; i < k - 1; ++i) StoreRelaxed(&map->next[c + i], c + i + 1);
      StoreRelaxed(&map->next[c + k - 1], -1);
      StoreRelaxed(&map->next[c], -1);
      // The links must be complete before this exchange, since other threads may pop from the list
      // as soon as its head is an index.
      Exchange(own, c + 1);
      return c;
    }
    if (c == capacity - 1) {
      Exchange(own, kFreeListEmpty);
      return c;
    }
  }
  // Must come before the search below: two threads that both still showed the refilling state
  // would wait for each other forever.
  Exchange(own, kFreeListEmpty);

  // No room left: take the head of another thread's list, from the next thread on. A list that
  // is being refilled may be about to publish entries, so it is worth another pass.
  const int32_t n = GetThreadIndexCount();
  if (n <= 1) return -1;
  for (;;) {
    bool sawRefilling = false;
    for (int32_t step = 1; step < n; ++step) {
      // With n = 4 and threadIndex 2 the order is 3, 0, 1, so searching threads start at different
      // lists.
      const int32_t u = (threadIndex + step) % n;
      if (u == threadIndex) continue;
      const int32_t got = PopFreeList(map, FreeListHead(map, u));
      if (got >= 0) return got;
      if (got == kFreeListRefilling) sawRefilling = true;
    }
    if (!sawRefilling) return -1;  // full: the caller must not write outside the arrays
  }
}

bool ConcurrentHashMapAdd(ConcurrentHashMap* map, int32_t key, int32_t value, int32_t threadIndex) {
  const int32_t b = BucketOf<KeyHash::Jenkins>(map, key);
  // An early way out that claims no entry. A miss is not final, which is why the loop below looks
  // again.
  if (HashMapFind(map, key, b) >= 0) return false;
  const int32_t e = ConcurrentHashMapTakeEntry(map, threadIndex);
  if (e < 0) return false;
  map->keys[e] = key;  // published by the release of the bucket's compare-exchange
  map->values[e] = value;
  int32_t* head = &map->buckets[b];
  // Succeeds only while the bucket is still empty, so no other writer can have put the key there
  // and no second look is needed.
  if (CompareExchange(head, -1, e)) return true;
  for (;;) {
    const int32_t g = LoadAcquire(head);
    StoreRelaxed(&map->next[e], g);
    // Another writer may have published the key since the first look.
    if (LoadRelaxed(&map->allocatedCount) > 0 && ChainHolds(map, g, key)) {
      // The claimed entry was never published, so it goes back to this thread's list and a lost
      // race costs no capacity.
      PushFreeList(map, FreeListHead(map, threadIndex), e);
      return false;
    }
    // Fails if the head moved after g was read; the next pass then checks the new chain for the
    // key before trying again.
    if (CompareExchange(head, g, e)) return true;
  }
}

template <KeyHash hash>
bool HashMapTryAdd(ConcurrentHashMap* map, int32_t key, int32_t value, bool allowDuplicates, uint16_t allocatorIndex,
                   uint16_t allocatorVersion) {
  return KeyedTryAdd<Int32Keys<hash>>(map, &key, value, allowDuplicates, allocatorIndex, allocatorVersion);
}

template <KeyHash hash>
void HashMapReallocate(ConcurrentHashMap* map, int32_t newCapacity, int64_t newBucketCount, uint16_t allocatorIndex,
                       uint16_t allocatorVersion) {
  KeyedReallocate<Int32Keys<hash>>(map, newCapacity, newBucketCount, allocatorIndex, allocatorVersion);
}

// The template bodies are in this file, so other files can link only to the instantiations listed
// here. A further KeyHash value needs its own lines.
template bool HashMapTryAdd<KeyHash::Jenkins>(ConcurrentHashMap*, int32_t, int32_t, bool, uint16_t, uint16_t);
template bool HashMapTryAdd<KeyHash::Identity>(ConcurrentHashMap*, int32_t, int32_t, bool, uint16_t, uint16_t);
template void HashMapReallocate<KeyHash::Jenkins>(ConcurrentHashMap*, int32_t, int64_t, uint16_t, uint16_t);
template void HashMapReallocate<KeyHash::Identity>(ConcurrentHashMap*, int32_t, int64_t, uint16_t, uint16_t);

int32_t HashMapRemove(ConcurrentHashMap* map, int32_t key, bool removeAll) {
  return KeyedRemove<Int32Keys<KeyHash::Identity>>(map, &key, removeAll);
}

// ---------------------------------------------------------------- set

int32_t HashSetAdd(IntHashSet* set, const int32_t* pkey) {
  const int32_t key = *pkey;
  // With no entry handed out yet there is nothing to find, and buckets is not read.
  if (set->allocatedIndex >= 1) {
    const uint32_t capacity = static_cast<uint32_t>(set->capacity);
    for (int32_t e = set->buckets[HashInt32(key) & static_cast<uint32_t>(set->bucketCapacity - 1)];
         static_cast<uint32_t>(e) < capacity; e = set->next[e])
      if (set->keys[e] == key) return -1;
  }
  // Grows only when both sources are used up: the never-used tail of the arrays and the list of
  // freed entries.
  if (set->allocatedIndex >= set->capacity && set->firstFree < 0) {
    if (set->capacity == kSetMostCapacity) return -1;
    const int64_t growth = int64_t{1} << set->log2MinGrowth;
    // With capacity 4 and log2MinGrowth 3, c is 4 + 8 = 12, rounded up to 16, and b is 32. Twice
    // as many buckets as entries keeps the chains short.
    int64_t c = static_cast<int64_t>(set->capacity) + growth;
    if (c < set->count) c = set->count;
    if (c < growth) c = growth;
    if (c < 2) c = 1;
    c = static_cast<int64_t>(NextPowerOfTwo(static_cast<uint64_t>(c)));
    if (c < set->count) c = set->count;
    const int64_t b = static_cast<int64_t>(NextPowerOfTwo(static_cast<uint64_t>(2 * c)));
    if (c != set->capacity || b != set->bucketCapacity)
      HashSetResize(set, static_cast<int32_t>(c), static_cast<int32_t>(b));
  }
  int32_t e = set->firstFree;
  if (e >= 0) {
    set->firstFree = set->next[e];
  } else {
    e = set->allocatedIndex++;
  }
  // Worked out after the growth, because a resize changes both bucketCapacity and buckets.
  const uint32_t b = HashInt32(key) & static_cast<uint32_t>(set->bucketCapacity - 1);
  set->keys[e] = key;
  set->next[e] = set->buckets[b];
  set->buckets[b] = e;
  ++set->count;
  return e;
}

// Reinserts every chained entry through HashSetAdd. newCapacity must hold them all, or HashSetAdd
// would start another resize in the middle of this one; newBucketCapacity must be a power of two,
// since it serves as a mask.
void HashSetResize(IntHashSet* set, int32_t newCapacity, int32_t newBucketCapacity) {
  uint8_t* const oldBuffer = set->buffer;
  const int32_t* const oldKeys = set->keys;
  const int32_t* const oldNext = set->next;
  const int32_t* const oldBuckets = set->buckets;
  const int32_t oldCapacity = set->capacity;
  const int32_t oldBucketCapacity = set->bucketCapacity;
  const int32_t valueSize = set->valueSize;

  const int64_t c = newCapacity;
  // The block holds values, keys, next and buckets in that order. For c = 16, valueSize 4 and 32
  // buckets it takes 16 * 12 + 128 = 320 bytes, with keys at 64, next at 128 and buckets at 192.
  const int64_t bytes = c * (valueSize + 8) + static_cast<int64_t>(newBucketCapacity) * 4;
  uint8_t* block = static_cast<uint8_t*>(AllocateMapBlock(set->allocator, bytes));
  set->buffer = block;
  set->keys = reinterpret_cast<int32_t*>(block + c * valueSize);
  set->next = set->keys + c;
  set->buckets = set->next + c;
  set->capacity = newCapacity;
  set->bucketCapacity = newBucketCapacity;
  FillBytes(set->buckets, 0xFF, static_cast<uint64_t>(newBucketCapacity) * 4);
  FillBytes(set->next, 0xFF, static_cast<uint64_t>(c) * 4);
  set->count = 0;
  set->allocatedIndex = 0;
  set->firstFree = -1;

  if (oldBuckets != nullptr) {
    for (int32_t ob = 0; ob < oldBucketCapacity; ++ob) {
      // Walking the chains rather than the entry numbers leaves out freed entries, which are in no
      // chain.
      for (int32_t e = oldBuckets[ob]; static_cast<uint32_t>(e) < static_cast<uint32_t>(oldCapacity); e = oldNext[e]) {
        // Entries are numbered anew from 0, so the value bytes must move from slot e to slot i,
        // and indices a caller kept from before are void.
        const int32_t i = HashSetAdd(set, &oldKeys[e]);
        if (i >= 0 && valueSize > 0)
          CopyBytes(set->buffer + static_cast<int64_t>(i) * valueSize, oldBuffer + static_cast<int64_t>(e) * valueSize,
                    static_cast<uint64_t>(valueSize));
      }
    }
  }
  if (oldBuffer != nullptr) ReleaseBlock(oldBuffer, set->allocator, 1, 1, 6, HostFree::WholeHandle);
}

// ---------------------------------------------------------------- list

void GrowList(GrowableList* list, const AllocatorHandle* allocator, int32_t newCapacity, int32_t itemBytes) {
  const AllocatorHandle handle = *allocator;
  // A capacity of zero or less allocates nothing and leaves the list with null items and length 0.
  const int32_t c = newCapacity > 0 ? newCapacity : 0;
  void* block = c > 0 ? AllocateThroughHandle(handle, IndexOf(handle), c, itemBytes, 6) : nullptr;
  if (list->items != nullptr) {
    const int32_t oldCapacity = list->capacity;
    if (oldCapacity > 0 && block != nullptr)
      CopyBytes(block, list->items, static_cast<uint64_t>(Min32(c, oldCapacity)) * static_cast<uint64_t>(itemBytes));
    // Allocated 64-byte aligned, freed as the list's items say: 4-byte alignment.
    ReleaseBlock(list->items, handle, itemBytes, oldCapacity, 2, HostFree::IndexAloneSkipOne);
  }
  list->items = block;
  list->capacity = c;
  if (list->length > c) list->length = c;
}

void ListAppend(GrowableList* list, int32_t item) {
  if (list->length < list->capacity) {
    ListItems(list)[list->length++] = item;
    return;
  }
  // A full list of 16 gets n = 17 and grows to 32; an empty list without a block goes straight to
  // 16.
  const int32_t n = list->length + 1;
  if (list->capacity < n && list->capacity != ListCapacityFor(n)) GrowList(list, &list->allocator, ListCapacityFor(n));
  list->length = n;
  ListItems(list)[n - 1] = item;
}

}  // namespace flare::FLARE_VARIANT
