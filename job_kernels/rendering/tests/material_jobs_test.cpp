// Material classification through the scripted engine call, and the renderer scan against a
// brute-force sort of the renderers, over one long range (longer than the scan's local buffers)
// and over random splits among 8 workers.
#include <algorithm>
#include <random>
#include <set>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

using ClassifyFn = void (*)(void*, void*, void*, void*, void*);

struct Span {
  int32_t* items;
  int32_t length;
  int32_t unused;
};

struct MaterialListRecord {
  uint16_t inlineCount, unused0;
  int32_t inlineValues[7];
  int32_t* values;
  int32_t heapLength, heapCapacity;
  uint32_t allocator;
  int32_t zero0;
  uint8_t isInline, owned;
  uint16_t zero1;
  int32_t count;
};
static_assert(sizeof(MaterialListRecord) == 64);

class MaterialJobsTest : public RenderingTest {};

TEST_F(MaterialJobsTest, ClassificationSizesTheListsAroundTheEnginesAnswer) {
  struct Case {
    const char* what;
    std::vector<int32_t> mapKeys, materials;
    int32_t k;
    std::vector<int32_t> collected;  // empty: no engine call
  } cases[] = {
      {"some ids known", {5, 9, 12}, {1, 5, 9, 7, 12, 5}, 1, {5, 9, 12, 5}},
      {"all to the first list", {3}, {3, 3}, 2, {3, 3}},
      {"no id known", {5}, {1, 2, 3}, 0, {}},
      {"an empty map", {}, {1, 2, 3}, 0, {}},
  };
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + variant->name);
      TestMap map(16, 16);
      for (int32_t key : c.mapKeys) map.Put(key, 0, false);
      MapRecord* mapPointer = &map.record;
      std::vector<int32_t> materials = c.materials;
      KeyList ids{materials.data(), static_cast<int32_t>(materials.size())};
      ListRecord lists[3] = {};  // A, B, C
      for (ListRecord& l : lists) l.allocator = 3;
      ListRecord* pointers[3] = {&lists[0], &lists[1], &lists[2]};
      std::vector<int32_t> seen;
      JobHost::Instance().classifyMaterials = [&](void* t, void* a, void* b, void* cc) -> int32_t {
        const Span* spans[4] = {static_cast<Span*>(t), static_cast<Span*>(a), static_cast<Span*>(b), static_cast<Span*>(cc)};
        const int32_t n = spans[0]->length;
        for (const Span* s : spans) EXPECT_EQ(s->length, n);
        seen.assign(spans[0]->items, spans[0]->items + n);
        for (int32_t q = 0; q < c.k; ++q) spans[1]->items[q] = 100 + q;
        for (int32_t q = 0; q < n - c.k; ++q) spans[2]->items[q] = 200 + q, spans[3]->items[q] = 300 + q;
        return c.k;
      };
      JobHost::Instance().classifyCalls = 0;
      Body<ClassifyFn>(JobId::ClassifyMaterialsJob)(&ids, &mapPointer, &pointers[1], &pointers[0], &pointers[2]);
      EXPECT_EQ(JobHost::Instance().classifyCalls.load(), c.collected.empty() ? 0 : 1);
      EXPECT_EQ(seen, c.collected);
      const int32_t n = static_cast<int32_t>(c.collected.size());
      EXPECT_EQ(lists[0].length, c.k);
      EXPECT_EQ(lists[1].length, n - c.k);
      EXPECT_EQ(lists[2].length, n - c.k);
      for (const ListRecord& l : lists) EXPECT_EQ(l.capacity, n == 0 ? 0 : 16);
      for (int32_t q = 0; q < c.k; ++q) EXPECT_EQ(static_cast<int32_t*>(lists[0].items)[q], 100 + q);
      for (int32_t q = 0; q < n - c.k; ++q) EXPECT_EQ(static_cast<int32_t*>(lists[2].items)[q], 300 + q);
      // The scratch list and its header are gone.
      EXPECT_EQ(JobHost::Instance().LiveBlocks(2), 0u);
      ExpectCleanAllocators();
    }
  }
}

// Renderers with values, group values and material lists (inline and heap), a material set laid
// out as the player's IntHashSet, and the two output lists.
struct ScanScene {
  std::vector<MaterialListRecord> lists;
  std::vector<std::vector<int32_t>> heaps;
  std::vector<int32_t> groupValues, groupOf, valueOf, excluded;
  std::set<int32_t> materialSet;
  std::vector<int32_t> setKeys, setNext, setBuckets;
  SetRecord set{};
  std::vector<int32_t> outMaterialItems, outGroupItems;
  ListRecord outMaterial{}, outGroup{};

  ScanScene(uint32_t seed, int32_t renderers) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    for (int k = 0; k < 20; ++k) materialSet.insert(pick(400));
    const int32_t capacity = 32, buckets = 64;
    setKeys.assign(capacity, 0), setNext.assign(capacity, -1), setBuckets.assign(buckets, -1);
    for (int32_t key : materialSet) {
      const int32_t e = set.allocatedIndex++;
      const uint32_t b = Jenkins(key) & (buckets - 1);
      setKeys[e] = key, setNext[e] = setBuckets[b], setBuckets[b] = e;
    }
    set.keys = setKeys.data(), set.next = setNext.data(), set.buckets = setBuckets.data();
    set.capacity = capacity, set.bucketCapacity = buckets, set.count = set.allocatedIndex;
    for (int k = 0; k < 5; ++k) groupValues.push_back(pick(50));
    lists.resize(renderers);
    heaps.resize(renderers);
    for (int32_t r = 0; r < renderers; ++r) {
      valueOf.push_back(1000 + r);
      groupOf.push_back(pick(400));
      const int32_t count = pick(4) == 0 ? 8 + pick(20) : pick(8);
      MaterialListRecord& l = lists[r];
      std::memset(&l, 0, sizeof l);
      l.count = count;
      std::vector<int32_t> values;
      for (int32_t k = 0; k < count; ++k) values.push_back(400 + pick(2000));  // mostly outside the set
      if (pick(3) == 0 && count > 0) values[pick(count)] = *std::next(materialSet.begin(), pick(static_cast<int>(materialSet.size())));
      if (count < 8) {
        l.isInline = 1, l.inlineCount = static_cast<uint16_t>(count);
        std::copy(values.begin(), values.end(), l.inlineValues);
      } else {
        heaps[r] = values;
        l.values = heaps[r].data(), l.heapLength = count, l.heapCapacity = 32;
      }
    }
    for (int32_t r = 0; r < renderers; r += 1 + pick(9)) excluded.push_back(valueOf[r]);
    outMaterialItems.assign(renderers, -1), outGroupItems.assign(renderers, -1);
    outMaterial.items = outMaterialItems.data(), outMaterial.capacity = renderers;
    outGroup.items = outGroupItems.data(), outGroup.capacity = renderers;
  }
  JobRecord Lay() {
    outMaterial.length = outGroup.length = 0;
    JobRecord r;
    r.Set(0, &set).Set(8, lists.data()).Set(24, groupValues.data()).Set(32, static_cast<int32_t>(groupValues.size()));
    r.Set(40, groupOf.data()).Set(56, valueOf.data()).Set(72, excluded.data());
    r.Set(80, static_cast<int32_t>(excluded.size())).Set(88, &outMaterial).Set(96, &outGroup);
    return r;
  }
  // Brute force: excluded first, then the group, then any material in the set.
  void Expected(std::multiset<int32_t>* material, std::multiset<int32_t>* group) const {
    for (size_t r = 0; r < lists.size(); ++r) {
      const int32_t v = valueOf[r];
      if (std::binary_search(excluded.begin(), excluded.end(), v)) continue;
      if (std::find(groupValues.begin(), groupValues.end(), groupOf[r]) != groupValues.end()) {
        group->insert(v);
        continue;
      }
      const MaterialListRecord& l = lists[r];
      const int32_t* values = l.isInline ? l.inlineValues : l.values;
      for (int32_t k = 0; k < l.count; ++k)
        if (materialSet.count(values[k])) {
          material->insert(v);
          break;
        }
    }
  }
};

TEST_F(MaterialJobsTest, ScanSortsRenderersLikeTheBruteForceOverAnyRanges) {
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(seed);
      ScanScene scene(seed, 300 + 97 * static_cast<int32_t>(seed));
      std::multiset<int32_t> material, group;
      scene.Expected(&material, &group);
      ASSERT_FALSE(material.empty());
      ASSERT_FALSE(group.empty());
      const int32_t n = static_cast<int32_t>(scene.lists.size());
      host::RunOptions one;  // one range of several hundred renderers
      host::RunOptions split;
      split.workers = 8, split.policy = host::RangePolicy::RandomSplits, split.seed = seed;
      for (const host::RunOptions& options : {one, split}) {
        JobRecord r = scene.Lay();
        Parallel(JobId::ScanRenderersJob, r.bytes, n, options);
        EXPECT_EQ(Multiset(scene.outMaterialItems.data(), scene.outMaterial.length), material);
        EXPECT_EQ(Multiset(scene.outGroupItems.data(), scene.outGroup.length), group);
        // Nothing written past the lengths.
        for (int32_t k = scene.outMaterial.length; k < n; ++k) ASSERT_EQ(scene.outMaterialItems[k], -1);
        std::fill(scene.outMaterialItems.begin(), scene.outMaterialItems.end(), -1);
        std::fill(scene.outGroupItems.begin(), scene.outGroupItems.end(), -1);
      }
    }
  }
}

}  // namespace
}  // namespace rendertest
