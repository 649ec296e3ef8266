// The engine's open-addressing hash table: one flat slot array; each slot holds a stored hash
// (low two bits cleared; kEmptyHash and kDeletedHash are reserved), the key and, in the map form,
// a 64-bit value. Triangular probing (offsets 0, 1, 3, 6, ...), 64 buckets at first, load kept at
// or below two thirds. Keys: `core::string` (XXH32 with a fixed seed) or int32 (Jenkins' hash).
//
//   open_hash_map<core::string>            the set; bucket (h >> 4) & (B - 1)
//   open_hash_map<core::string, uint64_t>  bucket (h >> 3) & (B - 1)
//   open_hash_map<int32_t, uint64_t>       bucket (h >> 3) & (B - 1)
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "Runtime/Allocator/MemoryManager.h"
#include "Runtime/Core/Containers/String.h"

const uint32_t kOpenHashStringSeed = 0x8F37154B;

// XXH32 of the key's bytes with the map's seed.
uint32_t OpenHashString(const char* data, size_t length);
// Robert Jenkins' 32-bit integer hash.
uint32_t OpenHashInt(uint32_t a);

namespace detail {
// The one read-only slot every empty map points at: its stored hash says empty. Never written.
extern const uint32_t kOpenHashEmptySlot[32];

template <typename Key, typename Value>
struct open_hash_slot {
  uint32_t hash;
  Key key;
  Value value;
};
template <typename Key>
struct open_hash_slot<Key, void> {
  uint32_t hash;
  Key key;
};
}  // namespace detail

template <typename Key, typename Value = void>
class open_hash_map {
  static_assert(std::is_same_v<Key, core::string> || std::is_same_v<Key, int32_t>,
                "keys are engine strings or 32-bit integers");
  static_assert(std::is_void_v<Value> || std::is_same_v<Value, uint64_t>, "values are 64-bit");

 public:
  typedef detail::open_hash_slot<Key, Value> slot;
  static const uint32_t kEmptyHash = 0xFFFFFFFFu;
  static const uint32_t kDeletedHash = 0xFFFFFFFEu;
  static const uint32_t kMinBuckets = 64;
  // Slot step of the mask and shift of the bucket index: the set uses 16, the maps 8.
  static const uint32_t kSlotStep = std::is_void_v<Value> ? 16 : 8;
  static const uint32_t kBucketShift = std::is_void_v<Value> ? 4 : 3;

  explicit open_hash_map(MemoryLabel label = kMemDefault)
      : m_Buckets(empty_slot()), m_Mask(0), m_Count(0), m_Free(0), m_Label(label) {}
  open_hash_map(const open_hash_map&) = delete;
  open_hash_map& operator=(const open_hash_map&) = delete;
  ~open_hash_map() {
    if constexpr (std::is_same_v<Key, core::string>) {
      if (m_Buckets != empty_slot()) {
        const uint32_t n = bucket_count();
        for (uint32_t i = 0; i < n; ++i)
          if (is_live(m_Buckets[i].hash)) m_Buckets[i].key.~Key();
      }
    }
    free_buckets();
  }

  // --- set form
  struct insert_result {
    slot* position;
    bool added;
  };
  insert_result insert(const Key& key)
    requires std::is_void_v<Value>;

  // --- map forms: finds the key or adds it with value 0.
  template <typename V = Value>
    requires(!std::is_void_v<V>)
  V& operator[](const Key& key);

  // Lookup without adding; null when the key is absent.
  slot* find(const Key& key) const;
  bool contains(const Key& key) const { return find(key) != nullptr; }

  void rehash(uint32_t newBucketCount);

  // --- state
  uint32_t size() const { return m_Count; }
  bool empty() const { return m_Count == 0; }
  uint32_t bucket_count() const { return m_Mask / kSlotStep + 1; }
  uint32_t free_count() const { return m_Free; }
  MemoryLabel get_memory_label() const { return m_Label; }
  bool is_empty_state() const { return m_Buckets == empty_slot(); }
  const slot* buckets() const { return m_Buckets; }
  static uint32_t hash_of(const Key& key) {
    if constexpr (std::is_same_v<Key, core::string>) {
      return OpenHashString(key.data(), key.size());
    } else {
      return OpenHashInt((uint32_t)key);
    }
  }
  static uint32_t home_bucket(uint32_t hash, uint32_t bucketCount) { return (hash >> kBucketShift) & (bucketCount - 1); }

  // Iteration over live slots, in slot order.
  class iterator {
   public:
    iterator(slot* p, slot* end) : m_P(p), m_End(end) { skip(); }
    slot& operator*() const { return *m_P; }
    slot* operator->() const { return m_P; }
    iterator& operator++() {
      ++m_P;
      skip();
      return *this;
    }
    bool operator!=(const iterator& o) const { return m_P != o.m_P; }
    bool operator==(const iterator& o) const { return m_P == o.m_P; }

   private:
    void skip() {
      while (m_P != m_End && !is_live(m_P->hash)) ++m_P;
    }
    slot* m_P;
    slot* m_End;
  };
  iterator begin() const { return iterator(m_Buckets, m_Buckets + (is_empty_state() ? 0 : bucket_count())); }
  iterator end() const {
    slot* e = m_Buckets + (is_empty_state() ? 0 : bucket_count());
    return iterator(e, e);
  }

  // Frees the slot array (not the keys) and returns to the empty state.
  void free_buckets() {
    if (m_Buckets != empty_slot()) FreeMemory(m_Buckets, m_Label);
    m_Buckets = empty_slot();
    m_Mask = 0;
    m_Count = 0;
    m_Free = 0;
  }

 private:
  static slot* empty_slot() {
    static_assert(sizeof(slot) <= sizeof(detail::kOpenHashEmptySlot), "empty slot too small");
    return const_cast<slot*>(reinterpret_cast<const slot*>(detail::kOpenHashEmptySlot));
  }
  static bool is_live(uint32_t h) { return h < kDeletedHash; }
  static bool keys_equal(const Key& a, const Key& b) {
    if constexpr (std::is_same_v<Key, core::string>) {
      return a.size() == b.size() && memcmp(a.data(), b.data(), a.size()) == 0;
    } else {
      return a == b;
    }
  }
  void construct_key(slot* s, const Key& key) {
    if constexpr (std::is_same_v<Key, core::string>) {
      new (&s->key) Key(key, m_Label);
    } else {
      s->key = key;
    }
  }
  // Makes room before an insertion when no free slot is left.
  void grow_for_insert();

  slot* m_Buckets;
  uint32_t m_Mask;
  uint32_t m_Count;
  uint32_t m_Free;
  MemoryLabel m_Label;
};

template <typename Key, typename Value>
void open_hash_map<Key, Value>::grow_for_insert() {
  if (is_empty_state()) {
    rehash(kMinBuckets);
    return;
  }
  const uint32_t b = bucket_count();
  const uint32_t limit = 2 * b / 3;
  uint32_t target;
  if (2 * m_Count >= limit) {
    target = 2 * b;
  } else if (2 * m_Count > limit / 2) {
    target = b < kMinBuckets ? kMinBuckets : b;
  } else {
    target = b / 2 < kMinBuckets ? kMinBuckets : b / 2;
  }
  rehash(target);
}

template <typename Key, typename Value>
void open_hash_map<Key, Value>::rehash(uint32_t newBucketCount) {
  slot* fresh = (slot*)AllocateMemory((size_t)newBucketCount * sizeof(slot), m_Label);
  for (uint32_t i = 0; i < newBucketCount; ++i) fresh[i].hash = kEmptyHash;
  if (!is_empty_state()) {
    const uint32_t old = bucket_count();
    for (uint32_t i = 0; i < old; ++i) {
      const uint32_t h = m_Buckets[i].hash;
      if (!is_live(h)) continue;
      uint32_t b = home_bucket(h, newBucketCount);
      for (uint32_t k = 1; fresh[b].hash != kEmptyHash; ++k) b = (b + k) & (newBucketCount - 1);
      // Keys move as bytes: no key is copied or destroyed.
      memcpy((void*)&fresh[b], (const void*)&m_Buckets[i], sizeof(slot));
    }
    FreeMemory(m_Buckets, m_Label);
  }
  m_Buckets = fresh;
  m_Mask = (newBucketCount - 1) * kSlotStep;
  m_Free = 2 * newBucketCount / 3 - m_Count;
}

template <typename Key, typename Value>
typename open_hash_map<Key, Value>::slot* open_hash_map<Key, Value>::find(const Key& key) const {
  if (is_empty_state()) return nullptr;
  const uint32_t h = hash_of(key) & ~3u;
  const uint32_t n = bucket_count();
  uint32_t b = home_bucket(h, n);
  for (uint32_t k = 1;; ++k) {
    slot* s = &m_Buckets[b];
    if (s->hash == h && keys_equal(s->key, key)) return s;
    if (s->hash == kEmptyHash) return nullptr;
    b = (b + k) & (n - 1);
  }
}

template <typename Key, typename Value>
typename open_hash_map<Key, Value>::insert_result open_hash_map<Key, Value>::insert(const Key& key)
  requires std::is_void_v<Value>
{
  if (m_Free == 0) grow_for_insert();
  const uint32_t h = hash_of(key) & ~3u;
  const uint32_t n = bucket_count();
  uint32_t b = home_bucket(h, n);
  slot* deleted = nullptr;
  slot* s;
  for (uint32_t k = 1;; ++k) {
    s = &m_Buckets[b];
    if (s->hash == h && keys_equal(s->key, key)) return {s, false};
    if (s->hash == kDeletedHash && !deleted) deleted = s;
    if (s->hash == kEmptyHash) break;
    b = (b + k) & (n - 1);
  }
  if (deleted) {
    s = deleted;
  } else {
    --m_Free;
  }
  s->hash = h;
  construct_key(s, key);
  ++m_Count;
  return {s, true};
}

template <typename Key, typename Value>
template <typename V>
  requires(!std::is_void_v<V>)
V& open_hash_map<Key, Value>::operator[](const Key& key) {
  if (slot* found = find(key)) return found->value;
  if (m_Free == 0) grow_for_insert();
  const uint32_t h = hash_of(key) & ~3u;
  const uint32_t n = bucket_count();
  uint32_t b = home_bucket(h, n);
  slot* s;
  for (uint32_t k = 1;; ++k) {
    s = &m_Buckets[b];
    if (s->hash == kEmptyHash || s->hash == kDeletedHash) break;
    b = (b + k) & (n - 1);
  }
  ++m_Count;
  if (s->hash == kEmptyHash) --m_Free;
  s->hash = h;
  construct_key(s, key);
  s->value = 0;
  return s->value;
}
