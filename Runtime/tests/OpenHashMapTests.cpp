/*
 * Checks an open-addressing hash table in its three uses: a set of strings, a map from strings and
 * a map from integers. Tests pin the hash values, the sizes at which the table grows, the slots
 * that colliding keys take and the memory it owns. Keys are made with one label and often stored
 * under another, which shows that the table copies them into its own.
 */
#include <gtest/gtest.h>

#include <xxhash.h>

#include <set>
#include <string>
#include <vector>

#include "Runtime/Core/Containers/open_hash_map.h"
#include "Runtime/tests/LabelCounter.h"

namespace {

typedef open_hash_map<core::string> StringSet;
typedef open_hash_map<core::string, uint64_t> StringMap;
typedef open_hash_map<int32_t, uint64_t> IntMap;

core::string Key(const std::string& s) { return core::string(s, kTestLabelA); }

TEST(OpenHashMap, HashValues) {
  // If this fails, the linked xxHash differs and the values below say nothing about the table's
  // own hashing.
  EXPECT_EQ(XXH32("", 0, 0), 0x02CC5D05u);  // the library itself
  const struct {
    const char* text;
    uint32_t hash;
  } strings[] = {{"", 0x2A9A86B7}, {"a", 0x42D2F101}, {"abc", 0xBE5F11D1}, {"crash", 0x5EFD50E7}};
  for (const auto& c : strings) {
    SCOPED_TRACE(c.text);
    // Hashing raw characters and hashing a key object must agree.
    EXPECT_EQ(OpenHashString(c.text, strlen(c.text)), c.hash);
    EXPECT_EQ(StringSet::hash_of(Key(c.text)), c.hash);
  }
  const struct {
    uint32_t key, hash;
  } ints[] = {{0, 0x6B4ED927}, {1, 0xB48681B6}, {2, 0xE267B84C}};
  for (const auto& c : ints) EXPECT_EQ(OpenHashInt(c.key), c.hash) << c.key;
}

// The same sizing rules hold for every instantiation.
template <typename Map>
void InsertOne(Map& m, int i);
// One version per table type, since the set takes bare keys and the maps store through operator[].
// Different i give different keys, so n calls add n entries.
template <>
void InsertOne(StringSet& m, int i) {
  m.insert(Key("key" + std::to_string(i)));
}
template <>
void InsertOne(StringMap& m, int i) {
  m[Key("key" + std::to_string(i))] = (uint64_t)i;
}
template <>
void InsertOne(IntMap& m, int i) {
  m[i] = (uint64_t)i;
}

template <typename Map>
void CheckSizing() {
  LabelCounter c(kTestLabelA);
  Map m(kTestLabelA);
  EXPECT_TRUE(m.is_empty_state());
  InsertOne(m, 0);
  EXPECT_EQ(m.bucket_count(), 64u);
  // The load limit is two thirds of the buckets: 64 * 2 / 3 = 42, less the one key just added.
  EXPECT_EQ(m.free_count(), 41u);
  // Fills the table to exactly 42 keys, the last count that 64 buckets accept.
  for (int i = 1; i < 42; ++i) InsertOne(m, i);
  EXPECT_EQ(m.bucket_count(), 64u);
  EXPECT_EQ(m.free_count(), 0u);
  InsertOne(m, 42);  // the 43rd
  EXPECT_EQ(m.bucket_count(), 128u);
  // 128 buckets allow 128 * 2 / 3 = 85 keys, and 43 of these places are now taken.
  EXPECT_EQ(m.free_count(), 85u - 43u);
  EXPECT_EQ(m.size(), 43u);
  for (int i = 43; i < 1000; ++i) InsertOne(m, i);
  // The same limit without division: 1000 keys need at least 1500 buckets.
  EXPECT_LE(3u * m.size(), 2u * m.bucket_count());
  EXPECT_EQ(m.size(), 1000u);
}

TEST(OpenHashMap, BucketCountsLoadLimitAndGrowth) {
  CheckSizing<StringSet>();
  CheckSizing<StringMap>();
  CheckSizing<IntMap>();
}

TEST(OpenHashMap, SetInsertOfExistingKey) {
  StringSet s(kTestLabelA);
  auto first = s.insert(Key("alpha"));
  EXPECT_TRUE(first.added);
  s.insert(Key("beta"));
  // Inserting a key that is present must use up neither a count nor a free place.
  const uint32_t count = s.size(), free = s.free_count();
  auto again = s.insert(Key("alpha"));
  EXPECT_FALSE(again.added);
  EXPECT_EQ(again.position, first.position);
  EXPECT_EQ(s.size(), count);
  EXPECT_EQ(s.free_count(), free);
  // A slot stores the hash with its two lowest bits cleared, so a full hash must be masked before
  // it is compared with a stored one.
  EXPECT_EQ(first.position->hash, OpenHashString("alpha", 5) & ~3u);
  EXPECT_EQ(first.position->key.get_memory_label(), kTestLabelA);
}

TEST(OpenHashMap, SubscriptAddsZeroOnce) {
  StringMap m(kTestLabelB);
  uint64_t& v = m[Key("x")];
  EXPECT_EQ(v, 0u);
  v = 77;
  const uint32_t free = m.free_count();
  // The reference stays valid because looking up a present key adds nothing and so cannot make the
  // table grow.
  EXPECT_EQ(&m[Key("x")], &v);
  EXPECT_EQ(m[Key("x")], 77u);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.free_count(), free);
  // find returns null for a missing key, whereas operator[] would have added it.
  EXPECT_EQ(m.find(Key("y")), nullptr);
  ASSERT_NE(m.find(Key("x")), nullptr);
  EXPECT_EQ(m.find(Key("x"))->key.get_memory_label(), kTestLabelB);  // keys take the map's label
}

TEST(OpenHashMap, DestructionFreesKeysAndSlotsOnly) {
  LabelCounter c(kTestLabelB);
  { StringSet never(kTestLabelB); }
  { IntMap never(kTestLabelB); }
  // A table that never got a key owns no slot array, so its destructor has nothing to free.
  EXPECT_EQ(c.Frees(), 0u);
  EXPECT_EQ(c.Allocations(), 0u);
  {
    StringSet s(kTestLabelB);
    s.insert(core::string(std::string(40, 'a'), kTestLabelA));  // heap key, copied with label B
    // Five characters fit into the string object inside the slot, so this key takes no block of
    // its own.
    s.insert(core::string("short", kTestLabelA));
  }
  EXPECT_EQ(c.Allocations(), 2u);  // slot array and the long key
  EXPECT_EQ(c.Frees(), 2u);
}

TEST(OpenHashMap, KeysDifferingAfterByte31AreDistinct) {
  // The texts agree in their first 35 characters and differ only in the 36th, beyond the 31 that
  // an inline string can hold.
  const std::string a = std::string(35, 'k') + "A", b = std::string(35, 'k') + "B";
  StringMap m(kTestLabelA);
  m[Key(a)] = 1;
  m[Key(b)] = 2;
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m[Key(a)], 1u);
  EXPECT_EQ(m[Key(b)], 2u);
}

// Keys sharing a home bucket take the triangular probe offsets 0, 1, 3, 6.
TEST(OpenHashMap, TriangularProbing) {
  const uint32_t buckets = 64;
  std::vector<int32_t> same;
  // Key 0 fixes the home bucket, and the loop below collects the first four keys that share it,
  // starting with 0 itself.
  const uint32_t home = IntMap::home_bucket(OpenHashInt(0) & ~3u, buckets);
  for (int32_t k = 0; same.size() < 4; ++k)
    if (IntMap::home_bucket(OpenHashInt((uint32_t)k) & ~3u, buckets) == home) same.push_back(k);
  IntMap m(kTestLabelA);
  // Insertion order decides the slots: the key at index i finds i slots taken and lands i * (i +
  // 1) / 2 places on. Four keys are far from the limit of 42, so the table keeps the 64 buckets
  // assumed here.
  for (int32_t k : same) m[k] = 1;
  const uint32_t offsets[] = {0, 1, 3, 6};
  for (size_t i = 0; i < 4; ++i) {
    const IntMap::slot* s = m.find(same[i]);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((uint32_t)(s - m.buckets()), (home + offsets[i]) % buckets) << i;
  }

  // The set's home bucket uses one more bit of shift than the maps'.
  std::vector<std::string> names;
  const uint32_t setHome = StringSet::home_bucket(OpenHashString("n0", 2) & ~3u, buckets);
  for (int i = 0; names.size() < 3; ++i) {
    std::string n = "n" + std::to_string(i);
    // Written out with a shift of 4 instead of calling home_bucket, so the set's shift itself is
    // under test.
    if (((OpenHashString(n.data(), n.size()) >> 4) & (buckets - 1)) == setHome) names.push_back(n);
  }
  StringSet s(kTestLabelA);
  for (const std::string& n : names) s.insert(Key(n));
  for (size_t i = 0; i < 3; ++i) {
    const StringSet::slot* p = s.find(Key(names[i]));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uint32_t)(p - s.buckets()), (setHome + offsets[i]) % buckets) << i;
  }
}

TEST(OpenHashMap, IterationVisitsEveryLiveSlot) {
  IntMap m(kTestLabelA);
  // 100 keys go past the limits of 42 and 85, so the entries have lived through more than one
  // growth before they are visited.
  for (int32_t i = 0; i < 100; ++i) m[i * 7] = (uint64_t)i;
  std::set<int32_t> seen;
  for (const auto& slot : m) {
    seen.insert(slot.key);
    // Each key is seven times its value, which shows that growth kept every pair together.
    EXPECT_EQ(slot.value * 7, (uint64_t)slot.key);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
