// Instance ids and renderer rows: id pools that recycle last-in first-out, dense tables whose last
// row moves into a removed row's place, the multi-value map from renderer id to instance ids, and
// the lookups the player asks of them. All single-writer except InstanceHandleToIndexJob.
#include "job_kernels/rendering/Containers.h"

namespace flare::FLARE_VARIANT {
namespace {

// The offset counts bytes from base, and the result is a reference, so a field can be read or
// written through it. At<int32_t*>(table, 40)[row] first loads the pointer stored at byte 40, then
// indexes the array it points to.
template <typename T>
T& At(void* base, int offset) {
  return *reinterpret_cast<T*>(static_cast<uint8_t*>(base) + offset);
}

// ---------------------------------------------------------------- id pools

struct IdPool {
  // Number of fresh ids handed out so far. It lives outside the pool and only rises here; recycled
  // ids leave it alone.
  int32_t* counter;
  uint64_t unread;
  GrowableList* freeIds;
  int32_t base;
  int32_t step;
};
static_assert(sizeof(IdPool) == 32);
// InstancePoolOf finds an instance's pool from the id alone, so base and step must make every
// instanceA id even and every instanceB id odd.
struct IdPools {
  IdPool instanceA;
  IdPool instanceB;
  IdPool renderer;
};
static_assert(sizeof(IdPools) == 96);

// Recycled ids go first, newest first; a fresh one is made only when the free list is empty. With
// base 1, step 2 and the counter at 3, the fresh id is 1 + 3 * 2 = 7 and the counter becomes 4.
int32_t TakeId(IdPool* pool) {
  GrowableList* free = pool->freeIds;
  if (free->length > 0) return ListItems(free)[--free->length];
  return pool->base + (*pool->counter)++ * pool->step;
}
// Give each id back once per TakeId. Nothing here looks for duplicates, and an id listed twice
// would be handed to two owners.
void ReturnId(IdPool* pool, int32_t id) { ListAppend(pool->freeIds, id); }
// An instance id's bit 0 names its pool.
IdPool* InstancePoolOf(IdPools* pools, int32_t id) { return (id & 1) ? &pools->instanceB : &pools->instanceA; }

// ---------------------------------------------------------------- dense tables

// The head both tables share: rows in use, id to row (-1 for none), row to id.
struct DenseTable {
  int32_t* count;
  uint64_t unread;
  GrowableList* slotOfId;
  // AddRow writes here without growing it, so this array and the per-row arrays must already have
  // room for one more row.
  int32_t* idOfSlot;
};
static_assert(offsetof(DenseTable, slotOfId) == 16 && offsetof(DenseTable, idOfSlot) == 24);

// There is no range check: id must be below the length of slotOfId. A dropped id yields -1, which
// must not be used as a row.
int32_t SlotOf(const DenseTable* table, int32_t id) { return ListItems(table->slotOfId)[id]; }

// Gives id k the next row; returns the row.
int32_t AddRow(DenseTable* table, int32_t k) {
  GrowableList* slots = table->slotOfId;
  // The id-to-row list grows to reach k, and the ids skipped on the way are marked as having no
  // row. With length 3 and k = 5, items 3 and 4 become -1, the length becomes 6, and item 5
  // receives the row below.
  if (k >= slots->length) {
    if (slots->capacity < k + 1) GrowList(slots, &slots->allocator, ListCapacityFor(k + 1));
    for (int32_t i = slots->length; i < k; ++i) ListItems(slots)[i] = -1;
    slots->length = k + 1;
  }
  const int32_t row = *table->count;
  ListItems(slots)[k] = row;
  table->idOfSlot[row] = k;
  *table->count = row + 1;
  return row;
}

// Moves the last row's id into the place of row a and drops id k (which held row a); the caller
// moves the per-row arrays.
void DropRow(DenseTable* table, int32_t k, int32_t a, int32_t last) {
  int32_t* slots = ListItems(table->slotOfId);
  // With ids 4, 6, 8 in rows 0, 1, 2, dropping id 4 gives a = 0, last = 2 and moved = 8: row 0 now
  // names 8, slot 8 holds 0, slot 4 holds -1, and the count is 2.
  const int32_t moved = table->idOfSlot[last];
  table->idOfSlot[a] = moved;
  slots[moved] = a;
  // This must follow the write to slots[moved]. When the dropped row is itself the last, moved
  // equals k, and the reverse order would leave k pointing at a row no longer in use.
  slots[k] = -1;
  *table->count = last;
}

template <typename T>
void MoveRow(void* table, int offset, int32_t to, int32_t from) {
  T* rows = At<T*>(table, offset);
  rows[to] = rows[from];
}
void MoveBytes(void* table, int offset, int32_t bytes, int32_t to, int32_t from) {
  uint8_t* rows = At<uint8_t*>(table, offset);
  // Widening to 64 bits before multiplying keeps the byte offset from overflowing in large tables.
  CopyBytes(rows + static_cast<int64_t>(to) * bytes, rows + static_cast<int64_t>(from) * bytes, static_cast<uint64_t>(bytes));
}
void ZeroBytes(void* table, int offset, int32_t bytes, int32_t row) {
  FillBytes(At<uint8_t*>(table, offset) + static_cast<int64_t>(row) * bytes, 0, static_cast<uint64_t>(bytes));
}
template <typename T>
void SetRow(void* table, int offset, int32_t row, T value) {
  At<T*>(table, offset)[row] = value;
}
void MoveBit(void* table, int offset, int32_t to, int32_t from) {
  uint64_t* words = At<uint64_t*>(table, offset);
  SetBit64(words, to, TestBit64(words, from));
}

// Per-instance rows, after the common head.
enum InstanceRows : int {
  // These are byte offsets in the table of the pointers to each array, not offsets inside a row.
  kRendererOf = 40, kFlagsA = 64, kRecord24 = 88, kValue104 = 104, kFlagsB = 128, kFlagsC = 160, kFlagsD = 192,
  kRecord8 = 224
};
constexpr int kFlagRows[] = {kFlagsA, kFlagsB, kFlagsC, kFlagsD};

// A reused row still holds what its former instance left, so every column is reset. The renderer
// stays -1 until the caller fills it in through the returned row.
int32_t AddInstance(DenseTable* instances, int32_t id) {
  const int32_t row = AddRow(instances, id);
  SetRow<int32_t>(instances, kRendererOf, row, -1);
  for (int offset : kFlagRows) SetBit64(At<uint64_t*>(instances, offset), row, false);
  ZeroBytes(instances, kRecord24, 24, row);
  SetRow<int32_t>(instances, kValue104, row, -1);
  ZeroBytes(instances, kRecord8, 8, row);
  return row;
}

void RemoveInstance(DenseTable* instances, int32_t id) {
  // Both row numbers are taken before DropRow, which changes the map and the count they come from.
  // Every column AddInstance resets must also be moved here, or the moved instance would pick up
  // the removed one's value.
  const int32_t a = SlotOf(instances, id);
  const int32_t last = *instances->count - 1;
  MoveRow<int32_t>(instances, kRendererOf, a, last);
  for (int offset : kFlagRows) MoveBit(instances, offset, a, last);
  MoveBytes(instances, kRecord24, 24, a, last);
  MoveRow<int32_t>(instances, kValue104, a, last);
  MoveBytes(instances, kRecord8, 8, a, last);
  DropRow(instances, id, a, last);
}

// Per-renderer rows, after the common head.
enum RendererRows : int {
  kValue40 = 40, kOwnerRecord = 56, kValue72 = 72, kRendererRecord24 = 88, kValue104Short = 104, kValue120 = 120,
  kRecord12 = 136, kValue152 = 152, kInstanceCount = 168
};
constexpr int32_t kOwnerBytes = 64;

// The list an owner record owns: freed when the record says it owns it and its allocator owns
// memory (index 1 owns nothing).
void FreeOwnedList(uint8_t* owner) {
  // The pointer is left in the record after the release, so a caller must overwrite or clear the
  // record before anything can release it again. AddRenderer and RemoveRenderer both do.
  void* items = *reinterpret_cast<void**>(owner + 32);
  const AllocatorHandle handle = HandleOf(*reinterpret_cast<uint16_t*>(owner + 48), *reinterpret_cast<uint16_t*>(owner + 50));
  if (items == nullptr || (owner[57] & 1) == 0 || handle < 2) return;
  ReleaseBlock(items, handle, 4, *reinterpret_cast<int32_t*>(owner + 44), 2, HostFree::IndexAloneSkipOne);
}
uint8_t* OwnerOf(DenseTable* renderers, int32_t row) {
  return At<uint8_t*>(renderers, kOwnerRecord) + static_cast<int64_t>(row) * kOwnerBytes;
}

// The reference names a row, not a renderer. After RemoveRenderer it may belong to the renderer
// that moved in, so don't use it past that call.
int32_t& InstanceCountOf(DenseTable* renderers, int32_t id) {
  return At<int32_t*>(renderers, kInstanceCount)[SlotOf(renderers, id)];
}

void AddRenderer(DenseTable* renderers, int32_t id) {
  const int32_t row = AddRow(renderers, id);
  SetRow<int32_t>(renderers, kValue40, row, 0);
  // The row past the end is released before it is zeroed, so its record must already hold either
  // zeroes or a list it really owns. RemoveRenderer leaves a null list pointer there, which makes
  // this a no-op.
  FreeOwnedList(OwnerOf(renderers, row));
  FillBytes(OwnerOf(renderers, row), 0, kOwnerBytes);
  SetRow<int32_t>(renderers, kValue72, row, 0);
  ZeroBytes(renderers, kRendererRecord24, 24, row);
  SetRow<int16_t>(renderers, kValue104Short, row, 0);
  SetRow<int32_t>(renderers, kValue120, row, -1);
  ZeroBytes(renderers, kRecord12, 12, row);
  SetRow<int32_t>(renderers, kValue152, row, 0);
  SetRow<int32_t>(renderers, kInstanceCount, row, 0);
}

void RemoveRenderer(DenseTable* renderers, int32_t id) {
  const int32_t a = SlotOf(renderers, id);
  const int32_t last = *renderers->count - 1;
  uint8_t* removed = OwnerOf(renderers, a);
  // Read now, because the copy from the last row overwrites these bytes.
  const int16_t keep16 = *reinterpret_cast<int16_t*>(removed + 58);
  FreeOwnedList(removed);
  MoveRow<int32_t>(renderers, kValue40, a, last);
  // Copying the bytes hands the last row's list to row a. The old copy has to be cleared below, or
  // AddRenderer would release the same list again when it reuses that row. If a is the last row,
  // the clearing instead wipes the pointer just released.
  MoveBytes(renderers, kOwnerRecord, kOwnerBytes, a, last);
  MoveRow<int32_t>(renderers, kValue72, a, last);
  MoveBytes(renderers, kRendererRecord24, 24, a, last);
  MoveRow<int16_t>(renderers, kValue104Short, a, last);
  MoveRow<int32_t>(renderers, kValue120, a, last);
  MoveBytes(renderers, kRecord12, 12, a, last);
  MoveRow<int32_t>(renderers, kValue152, a, last);
  MoveRow<int32_t>(renderers, kInstanceCount, a, last);
  // The last row's owner record is cleared but carries the removed row's keep16.
  uint8_t* vacated = OwnerOf(renderers, last);
  FillBytes(vacated, 0, kOwnerBytes);
  *reinterpret_cast<int16_t*>(vacated + 58) = keep16;
  DropRow(renderers, id, a, last);
}

// ---------------------------------------------------------------- per-instance byte arrays

struct InstanceByteArrays {
  ConcurrentHashMap* arrays;  // values are 48-byte records with byte-array pointers at 0 and 24
  uint64_t unread;
  // Elements line up with instance rows: ReleaseInstance passes an instance's row as the element
  // to remove. This count must therefore rise and fall together with the instance table's.
  int32_t* count;
};
static_assert(offsetof(InstanceByteArrays, count) == 16);

// Element p of every byte array takes the last element's byte.
void RemoveByteElement(InstanceByteArrays* bytes, int32_t p) {
  ConcurrentHashMap* map = bytes->arrays;
  const int32_t last = *bytes->count - 1;
  const uint32_t capacity = static_cast<uint32_t>(map->capacity);
  for (int32_t b = 0; b <= map->bucketMask; ++b) {
    // A chain ends at an index outside the capacity. The unsigned comparison also catches -1,
    // which turns into 0xFFFFFFFF.
    for (int32_t e = map->buckets[b]; static_cast<uint32_t>(e) < capacity; e = map->next[e]) {
      uint8_t* record = reinterpret_cast<uint8_t*>(map->values) + static_cast<int64_t>(e) * 48;
      // Each record holds two arrays, reached through the pointers at bytes 0 and 24. Both are
      // used without a null check, so every record in the map needs both, long enough for the
      // current count.
      for (int offset = 0; offset <= 24; offset += 24) {
        uint8_t* array = *reinterpret_cast<uint8_t**>(record + offset);
        array[p] = array[last];
      }
    }
  }
  *bytes->count = last;
}

// An instance and its byte elements go, and its id back to its pool.
void ReleaseInstance(IdPools* pools, DenseTable* instances, InstanceByteArrays* bytes, int32_t h) {
  // The row must be read first, since RemoveInstance sets the id's slot to -1 and the byte arrays
  // still need the position.
  const int32_t p = SlotOf(instances, h);
  RemoveInstance(instances, h);
  RemoveByteElement(bytes, p);
  ReturnId(InstancePoolOf(pools, h), h);
}

// ---------------------------------------------------------------- maps reached through a MapRef

struct MapRef {
  ConcurrentHashMap* map;
  uint16_t allocatorIndex;
  uint16_t allocatorVersion;
  uint32_t unread;
};
static_assert(sizeof(MapRef) == 16);

// Gives an entry index into the map's keys, values and next arrays, negative if the key is absent.
int32_t FindIdentity(const ConcurrentHashMap* map, int32_t key) {
  return HashMapFind(map, key, BucketOf<KeyHash::Identity>(map, key));
}

// Releases every entry of key after the first `keep` of its chain (keep <= 0: all of them).
void ReleaseInstancesAfter(ConcurrentHashMap* map, int32_t key, int32_t keep, IdPools* pools, DenseTable* instances,
                           InstanceByteArrays* bytes) {
  // link points at whichever field leads to the current entry, the bucket head or the previous
  // entry's next, so unlinking the first entry needs no special case. With keep = 1 and entries 5,
  // 2, 7 of one key, 5 stays, 2 and 7 are cut out, and the free list then starts 7, 2.
  int32_t* link = &map->buckets[BucketOf<KeyHash::Identity>(map, key)];
  int32_t* head0 = FreeListHead(map, 0);
  const uint32_t capacity = static_cast<uint32_t>(map->capacity);
  int32_t kept = 0;
  while (static_cast<uint32_t>(*link) < capacity) {
    const int32_t e = *link;
    // Other keys can share the bucket; their entries are stepped over and don't count towards
    // keep.
    if (map->keys[e] != key || kept < keep) {
      kept += map->keys[e] == key;
      link = &map->next[e];
      continue;
    }
    ReleaseInstance(pools, instances, bytes, map->values[e]);
    *link = map->next[e];  // unlink, then onto free list 0
    // The entry's next field is reused for the free list, so its old value must already have been
    // stored in *link.
    map->next[e] = *head0;
    *head0 = e;
  }
}

// A records list (76- or 96-byte items) with room for n: the next power of two, no minimum.
void ReserveRecords(GrowableList* list, int32_t n, int32_t itemBytes) {
  // For n = 5 and capacity 4 the new capacity is 8. Above 2^30 the next power of two no longer
  // fits in 32 signed bits, so it is capped at 0x7fffffff.
  if (list->capacity < n) {
    const uint64_t c = NextPowerOfTwo(static_cast<uint64_t>(n));
    GrowList(list, &list->allocator, c > 0x7fffffffu ? 0x7fffffff : static_cast<int32_t>(c), itemBytes);
  }
  list->length = n;
}

uint8_t* Record76(GrowableList* list, int32_t index) {
  return static_cast<uint8_t*>(list->items) + static_cast<int64_t>(index) * 76;
}

}  // namespace

bool InstanceHandleToIndexJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  // Each index writes only its own out element, so workers holding separate ranges do not collide.
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t* base = At<const int32_t*>(jobData, 0);
    const int32_t* handles = At<const int32_t*>(jobData, 16);
    int32_t* out = At<int32_t*>(jobData, 32);
    for (int32_t i = begin; i < end; ++i) out[i] = IndexOfInstanceHandle(handles[i], base);
  });
}

// Brings each key's instances to the wanted number: surplus ones are released, slots of outIds
// holding -1 receive new ids, and a key wanting none loses its renderer row. The map leads from
// key to instance ids, and the renderer id is found through an instance's row.
void UpdateInstanceIdsJob(bool oneEach, void* rendererKeys, void* flagsRef, void* startsRef, void* countsRef,
                          void* poolsArg, void* instancesArg, void* bytesArg, void* renderersArg, void* outIdsRef,
                          void* mapRefArg) {
  const KeyList* keys = static_cast<KeyList*>(rendererKeys);
  const int32_t* flags = *static_cast<int32_t**>(flagsRef);
  IdPools* pools = static_cast<IdPools*>(poolsArg);
  DenseTable* instances = static_cast<DenseTable*>(instancesArg);
  InstanceByteArrays* bytes = static_cast<InstanceByteArrays*>(bytesArg);
  DenseTable* renderers = static_cast<DenseTable*>(renderersArg);
  int32_t* outIds = *static_cast<int32_t**>(outIdsRef);
  const MapRef* mapRef = static_cast<MapRef*>(mapRefArg);
  ConcurrentHashMap* map = mapRef->map;

  for (int32_t i = 0; i < keys->count; ++i) {
    const int32_t key = keys->items[i];
    // With oneEach, key i owns slot i alone, and neither startsRef nor countsRef is read.
    const int32_t start = oneEach ? i : (*static_cast<int32_t**>(startsRef))[i];
    const int32_t n = oneEach ? 1 : (*static_cast<int32_t**>(countsRef))[i];

    const int32_t d = FindIdentity(map, key);  // none in a map that never had an entry
    int32_t g;
    if (d < 0) {
      g = TakeId(&pools->renderer);
      AddRenderer(renderers, g);
    } else {
      // All instances of a key share one renderer, so any entry will do. It is read before the
      // release below, which may remove this very instance.
      const int32_t first = map->values[d];
      g = At<int32_t*>(instances, kRendererOf)[SlotOf(instances, first)];
      // With 5 instances and n = 2, the first two in the chain stay and three go. With n = 0 all
      // go, before the renderer row itself is removed.
      if (InstanceCountOf(renderers, g) - n > 0) ReleaseInstancesAfter(map, key, n, pools, instances, bytes);
    }
    // A key not seen before also passes here when n is 0, so the row just added is dropped again
    // and its id returned.
    if (n <= 0) {
      RemoveRenderer(renderers, g);
      ReturnId(&pools->renderer, g);
      continue;
    }
    InstanceCountOf(renderers, g) = n;
    for (int32_t j = 0; j < n; ++j) {
      const int32_t s = start + j;
      // A slot that already holds an id is kept and not checked against the map, while the
      // renderer's count is n regardless. Filled slots must therefore stand for instances that
      // survived the release above.
      if (outIds[s] != -1) continue;
      // Flag bit 0x80000 picks the pool for all of this key's new instances. The choice is not
      // stored; on release it is recovered from bit 0 of the id.
      const int32_t h = TakeId((flags[i] & 0x80000) ? &pools->instanceB : &pools->instanceA);
      const int32_t row = AddInstance(instances, h);
      // Keeps the byte arrays' count in step with the instance rows; the new element's bytes are
      // not written here.
      ++*bytes->count;
      At<int32_t*>(instances, kRendererOf)[row] = g;  // its flag bits were cleared with the row
      // Dropped without notice at the largest capacity.
      HashMapTryAdd<KeyHash::Identity>(map, key, h, true, mapRef->allocatorIndex, mapRef->allocatorVersion);
      outIds[s] = h;
    }
  }
}

void FreeRendererInstancesJob(void* rendererKeys, void* poolsArg, void* instancesArg, void* bytesArg,
                              void* renderersArg, void* mapArg) {
  const KeyList* keys = static_cast<KeyList*>(rendererKeys);
  IdPools* pools = static_cast<IdPools*>(poolsArg);
  DenseTable* instances = static_cast<DenseTable*>(instancesArg);
  InstanceByteArrays* bytes = static_cast<InstanceByteArrays*>(bytesArg);
  DenseTable* renderers = static_cast<DenseTable*>(renderersArg);
  ConcurrentHashMap* map = *static_cast<ConcurrentHashMap**>(mapArg);
  for (int32_t i = 0; i < keys->count; ++i) {
    const int32_t key = keys->items[i];
    if (map->allocatedCount > 0) {
      // The map stays untouched during this walk, which keeps e valid for HashMapFindNext; the
      // key's entries are removed together after the loop.
      for (int32_t e = FindIdentity(map, key); e >= 0; e = HashMapFindNext(map, key, e)) {
        const int32_t h = map->values[e];
        const int32_t g = At<int32_t*>(instances, kRendererOf)[SlotOf(instances, h)];
        int32_t& count = InstanceCountOf(renderers, g);
        // For three instances the count goes 3, 2, 1, and the third one removes the renderer row
        // and returns its id.
        if (count > 1) {
          --count;
        } else {
          RemoveRenderer(renderers, g);
          ReturnId(&pools->renderer, g);
        }
        ReleaseInstance(pools, instances, bytes, h);
      }
    }
    HashMapRemove(map, key, true);
  }
}

// Gives every key a record index, reusing the one the map holds or assigning one, and returns the
// sum of the 32-bit words at byte 8 of the records found for keys already mapped.
int32_t GetOrAllocateIdsJob(void* keysArg, void* records76Ref, void* records96Ref, void* mapRefArg, void* freeIdsRef,
                            void* outIdsRef) {
  const KeyList* keys = static_cast<KeyList*>(keysArg);
  GrowableList* records76 = *static_cast<GrowableList**>(records76Ref);
  GrowableList* records96 = *static_cast<GrowableList**>(records96Ref);
  const MapRef* mapRef = static_cast<MapRef*>(mapRefArg);
  ConcurrentHashMap* map = mapRef->map;
  GrowableList* freeIds = *static_cast<GrowableList**>(freeIdsRef);
  int32_t* outIds = *static_cast<int32_t**>(outIdsRef);
  int32_t i = freeIds->length;
  int32_t c = records76->length;
  uint32_t sum = 0;  // wraps in 32 bits
  for (int32_t j = 0; j < keys->count; ++j) {
    const int32_t k = keys->items[j];
    const int32_t e = FindIdentity(map, k);
    int32_t a;
    if (e >= 0) {
      a = map->values[e];
      sum += *reinterpret_cast<uint32_t*>(Record76(records76, a) + 8);
    } else {
      // Freed indexes are used up from the end before new ones are added. With free ids 7, 3 and
      // 10 records, three new keys get 3, 7 and 10, and c ends at 11.
      a = i > 0 ? ListItems(freeIds)[--i] : c++;
      HashMapTryAdd<KeyHash::Identity>(map, k, a, false, mapRef->allocatorIndex, mapRef->allocatorVersion);
    }
    outIds[j] = a;
  }
  freeIds->length = i;
  // Both lists get the same length, so one index is valid in each. Nothing here fills in the added
  // records.
  ReserveRecords(records76, c, 76);
  ReserveRecords(records96, c, 96);
  return static_cast<int32_t>(sum);
}

int32_t RemoveFromMultiHashMapJob(void* keysArg, void* records76Ref, void* mapArg, void* freedIdsRef) {
  const KeyList* keys = static_cast<KeyList*>(keysArg);
  GrowableList* records76 = *static_cast<GrowableList**>(records76Ref);
  ConcurrentHashMap* map = *static_cast<ConcurrentHashMap**>(mapArg);
  GrowableList* freedIds = *static_cast<GrowableList**>(freedIdsRef);
  uint32_t sum = 0;  // wraps in 32 bits
  for (int32_t j = 0; j < keys->count; ++j) {
    // Once the map is empty no later key can match.
    if (map->allocatedCount <= 0) break;
    const int32_t key = keys->items[j];
    const int32_t e = FindIdentity(map, key);
    if (e < 0) continue;
    // Fetched before the removal, after which the entry no longer belongs to this key.
    const int32_t index = map->values[e];
    HashMapRemove(map, key, false);
    ListAppend(freedIds, index);
    uint8_t* record = Record76(records76, index);
    sum += *reinterpret_cast<uint32_t*>(record + 8);
    // The record keeps its place, so other indexes stay valid; only its first byte is cleared.
    record[0] = 0;
  }
  return static_cast<int32_t>(sum);
}

void CollectChangedIdsJob(void* idsArg, void* valuesRef, void* mapArg, void* changedArg) {
  const KeyList* ids = static_cast<KeyList*>(idsArg);
  const int32_t* values = *static_cast<int32_t**>(valuesRef);
  const ConcurrentHashMap* map = *static_cast<ConcurrentHashMap**>(mapArg);
  IntHashSet* changed = *static_cast<IntHashSet**>(changedArg);
  for (int32_t i = 0; i < ids->count; ++i) {
    const int32_t id = ids->items[i];
    // This map is searched by the Jenkins hash, unlike the identity-hashed maps above; another
    // hash would search the wrong bucket.
    const int32_t e = HashMapFind(map, id, BucketOf<KeyHash::Jenkins>(map, id));
    // Only the low three bits of a value count as a change.
    if (e < 0 || ((values[i] ^ map->values[e]) & 7) != 0) HashSetAdd(changed, &id);
  }
}

void FindRenderersByIdsJob(void* queryArg, void* renderersArg, void* valuesRef, void* outRef) {
  const KeyList* query = static_cast<KeyList*>(queryArg);
  // With an empty query nothing can match, so the other arguments are not even read.
  if (query->count == 0) return;
  struct RendererList {
    uint8_t* records;  // 64 bytes each
    uint32_t count;
  };
  const RendererList* list = static_cast<RendererList*>(renderersArg);
  const int32_t* values = *static_cast<int32_t**>(valuesRef);
  GrowableList* out = *static_cast<GrowableList**>(outRef);
  for (uint32_t i = 0; i < list->count; ++i) {
    uint8_t* record = list->records + static_cast<int64_t>(i) * 64;
    const int32_t idCount = *reinterpret_cast<int32_t*>(record + 60);
    if (idCount <= 0) continue;
    // Byte 56 tells where the ids are: nonzero means inline from byte 4, zero means behind the
    // pointer at byte 32.
    const int32_t* ids = record[56] != 0 ? reinterpret_cast<int32_t*>(record + 4) : *reinterpret_cast<int32_t**>(record + 32);
    bool hit = false;
    for (int32_t a = 0; a < idCount && !hit; ++a)
      for (uint32_t q = 0; q < static_cast<uint32_t>(query->count) && !hit; ++q) hit = ids[a] == query->items[q];
    // The first match ends both loops, so a record adds its value at most once. Results follow
    // record order and are appended to whatever out already holds.
    if (hit) ListAppend(out, values[i]);
  }
}

}  // namespace flare::FLARE_VARIANT
