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

// The shape in which the classify call receives its arguments: a pointer to the items and their
// number. The last word pads the struct to 16 bytes.
struct Span {
  int32_t* items;
  int32_t length;
  int32_t unused;
};

// A list in one of two forms. Up to seven values sit in inlineValues, with isInline set and
// inlineCount giving their number; from eight on they sit in the block at values, with heapLength
// and heapCapacity. count holds the number in both forms, so readers pick the array by isInline
// and loop to count.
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
// The job gets arrays of these as plain memory and steps through them by size, so the layout must
// stay at 64 bytes.
static_assert(sizeof(MaterialListRecord) == 64);

class MaterialJobsTest : public RenderingTest {};

TEST_F(MaterialJobsTest, ClassificationSizesTheListsAroundTheEnginesAnswer) {
  // k is the answer the scripted engine call gives: how many entries go to the first list. The
  // other n - k go to the second and third. In the first case the known ids 5, 9, 12, 5 are
  // collected in input order with the repeat kept, and k = 1 leaves lengths 1, 3 and 3.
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
      // A copy, since the case is const and the id list wants a writable pointer. It must live
      // until the job returns.
      std::vector<int32_t> materials = c.materials;
      KeyList ids{materials.data(), static_cast<int32_t>(materials.size())};
      ListRecord lists[3] = {};  // A, B, C
      // The lists grow from allocator 3, which keeps their blocks apart from the scratch blocks
      // counted under allocator 2 at the end.
      for (ListRecord& l : lists) l.allocator = 3;
      ListRecord* pointers[3] = {&lists[0], &lists[1], &lists[2]};
      std::vector<int32_t> seen;
      // Stands in for the engine: takes the collected ids and three output spans, fills the first
      // k entries of one and n - k of the other two, and returns k.
      JobHost::Instance().classifyMaterials = [&](void* t, void* a, void* b, void* cc) -> int32_t {
        const Span* spans[4] = {static_cast<Span*>(t), static_cast<Span*>(a), static_cast<Span*>(b), static_cast<Span*>(cc)};
        const int32_t n = spans[0]->length;
        for (const Span* s : spans) EXPECT_EQ(s->length, n);
        // Copies the ids out, because the scratch list behind the span is released before the job
        // returns.
        seen.assign(spans[0]->items, spans[0]->items + n);
        // The hundreds digit tells which span an entry was written to, so the checks below can see
        // lists being swapped.
        for (int32_t q = 0; q < c.k; ++q) spans[1]->items[q] = 100 + q;
        for (int32_t q = 0; q < n - c.k; ++q) spans[2]->items[q] = 200 + q, spans[3]->items[q] = 300 + q;
        return c.k;
      };
      // The host object is shared by all cases and variants, so the counter has to start from zero
      // each time.
      JobHost::Instance().classifyCalls = 0;
      // The second list is passed before the first: the argument order is B, A, C.
      Body<ClassifyFn>(JobId::ClassifyMaterialsJob)(&ids, &mapPointer, &pointers[1], &pointers[0], &pointers[2]);
      EXPECT_EQ(JobHost::Instance().classifyCalls.load(), c.collected.empty() ? 0 : 1);
      EXPECT_EQ(seen, c.collected);
      const int32_t n = static_cast<int32_t>(c.collected.size());
      EXPECT_EQ(lists[0].length, c.k);
      EXPECT_EQ(lists[1].length, n - c.k);
      EXPECT_EQ(lists[2].length, n - c.k);
      // Capacity follows the number of collected ids, not the final length. With two ids and k = 2
      // the second and third lists end at length 0 but still have room for 16. With no ids nothing
      // is allocated.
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
  // Backing storage for the lists of eight or more; the records in lists point into these vectors.
  std::vector<std::vector<int32_t>> heaps;
  std::vector<int32_t> groupValues, groupOf, valueOf, excluded;
  std::set<int32_t> materialSet;
  std::vector<int32_t> setKeys, setNext, setBuckets;
  // This and the output lists hold raw pointers into the scene's own vectors, so a scene must not
  // be copied, and those vectors must not grow once it is built.
  SetRecord set{};
  std::vector<int32_t> outMaterialItems, outGroupItems;
  ListRecord outMaterial{}, outGroup{};

  ScanScene(uint32_t seed, int32_t renderers) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    // Twenty draws may repeat, so the set holds at most 20 keys and fits the capacity of 32.
    for (int k = 0; k < 20; ++k) materialSet.insert(pick(400));
    const int32_t capacity = 32, buckets = 64;
    setKeys.assign(capacity, 0), setNext.assign(capacity, -1), setBuckets.assign(buckets, -1);
    for (int32_t key : materialSet) {
      const int32_t e = set.allocatedIndex++;
      // The mask works as a modulo because the bucket count is a power of two.
      const uint32_t b = Jenkins(key) & (buckets - 1);
      // Puts the entry at the head of its chain. The old head has to be saved in setNext before
      // the bucket is overwritten, or the rest of the chain would be lost.
      setKeys[e] = key, setNext[e] = setBuckets[b], setBuckets[b] = e;
    }
    set.keys = setKeys.data(), set.next = setNext.data(), set.buckets = setBuckets.data();
    set.capacity = capacity, set.bucketCapacity = buckets, set.count = set.allocatedIndex;
    // Group values come from 0 to 49 while renderers draw theirs from 0 to 399, so few renderers
    // match a group and most go on to the material check.
    for (int k = 0; k < 5; ++k) groupValues.push_back(pick(50));
    lists.resize(renderers);
    heaps.resize(renderers);
    for (int32_t r = 0; r < renderers; ++r) {
      valueOf.push_back(1000 + r);
      groupOf.push_back(pick(400));
      // About a quarter of the renderers get 8 to 27 materials and need a heap list; the rest get
      // 0 to 7 and stay inline. 27 still fits the heap capacity of 32 set below.
      const int32_t count = pick(4) == 0 ? 8 + pick(20) : pick(8);
      MaterialListRecord& l = lists[r];
      // Clears the fields of the form that isn't used.
      std::memset(&l, 0, sizeof l);
      l.count = count;
      std::vector<int32_t> values;
      // The set's keys are all below 400 and these values start at 400, so a renderer can match
      // only through the value planted on the next line.
      for (int32_t k = 0; k < count; ++k) values.push_back(400 + pick(2000));  // mostly outside the set
      // Plants one set member at a random position in about a third of the non-empty lists, so the
      // scan can't stop early without missing some.
      if (pick(3) == 0 && count > 0) values[pick(count)] = *std::next(materialSet.begin(), pick(static_cast<int>(materialSet.size())));
      if (count < 8) {
        l.isInline = 1, l.inlineCount = static_cast<uint16_t>(count);
        std::copy(values.begin(), values.end(), l.inlineValues);
      } else {
        // The copy comes first, because the record takes its pointer from the stored vector and
        // not from the local one.
        heaps[r] = values;
        l.values = heaps[r].data(), l.heapLength = count, l.heapCapacity = 32;
      }
    }
    // valueOf ascends with r and r grows by 1 to 9 per step, so excluded comes out sorted, as the
    // binary search in Expected requires. Renderer 0 is always in it.
    for (int32_t r = 0; r < renderers; r += 1 + pick(9)) excluded.push_back(valueOf[r]);
    // One slot per renderer is enough, since a renderer goes to at most one output. Values start
    // at 1000, so -1 marks an unwritten slot.
    outMaterialItems.assign(renderers, -1), outGroupItems.assign(renderers, -1);
    outMaterial.items = outMaterialItems.data(), outMaterial.capacity = renderers;
    outGroup.items = outGroupItems.data(), outGroup.capacity = renderers;
  }
  // Builds a fresh record over the scene and empties both output lists, so call it before each
  // run. It resets lengths only; the old items stay until the caller overwrites them.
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
      // The order of the checks decides the result: an excluded renderer goes nowhere even if its
      // group matches, and a group match ends the search before materials are looked at.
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
          // Stops at the first match so that a renderer with several matching materials is listed
          // once.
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
      // Sizes run from 397 renderers for seed 1 to 882 for seed 6.
      ScanScene scene(seed, 300 + 97 * static_cast<int32_t>(seed));
      std::multiset<int32_t> material, group;
      scene.Expected(&material, &group);
      // Without these two checks, a scene with no matches would let a scan that finds nothing
      // pass.
      ASSERT_FALSE(material.empty());
      ASSERT_FALSE(group.empty());
      const int32_t n = static_cast<int32_t>(scene.lists.size());
      host::RunOptions one;  // one range of several hundred renderers
      host::RunOptions split;
      split.workers = 8, split.policy = host::RangePolicy::RandomSplits, split.seed = seed;
      for (const host::RunOptions& options : {one, split}) {
        JobRecord r = scene.Lay();
        Parallel(JobId::ScanRenderersJob, r.bytes, n, options);
        // Compared as multisets because the order of appends depends on how the workers
        // interleave.
        EXPECT_EQ(Multiset(scene.outMaterialItems.data(), scene.outMaterial.length), material);
        EXPECT_EQ(Multiset(scene.outGroupItems.data(), scene.outGroup.length), group);
        // Nothing written past the lengths.
        for (int32_t k = scene.outMaterial.length; k < n; ++k) ASSERT_EQ(scene.outMaterialItems[k], -1);
        // Lay leaves the items alone, so they return to -1 here before the next options run.
        std::fill(scene.outMaterialItems.begin(), scene.outMaterialItems.end(), -1);
        std::fill(scene.outGroupItems.begin(), scene.outGroupItems.end(), -1);
      }
    }
  }
}

// ---------------------------------------------------------------- draw data

// Renderers with their instances, meshes, materials and index tables, laid out as the player does,
// and the expected results computed here from the formulas.
struct DrawScene {
  int32_t renderers, instances = 0;
  // When set, renderer r owns exactly the instance with index r; otherwise firstInstance and
  // instanceCount say which instances it owns.
  bool oneEach;
  std::vector<int32_t> word8, word56, mapKey, lightmap, mesh, firstInstance, instanceCount, meshWord;
  std::vector<uint32_t> flagWord, firstSlot;
  std::vector<int16_t> materialCount;
  std::vector<float> localBounds, matrices;
  std::vector<uint64_t> word280, word760;
  struct MeshLod {
    int32_t levels;
    uint8_t rest[8];
  };
  std::vector<MeshLod> meshLods;
  std::vector<int32_t> materialIndex, materialValue, handles;
  // Links in the path from an instance to its slot: instance to handle, handle to dense index,
  // dense index to shared handle, shared handle to slot. Per-instance results are stored by dense
  // index, per-renderer results by slot.
  std::vector<int32_t> handleToDenseItems, sharedHandle, sharedToSlotItems;
  ListRecord handleToDense{}, sharedToSlot{};
  // One bit per dense index, 64 to a word.
  std::vector<uint64_t> mirrored;
  std::vector<float> worldBounds;
  std::vector<int32_t> word640, slot816, slot848, slot896, slot928;
  std::vector<MaterialListRecord> slotLists;
  std::vector<float> slotBounds;
  std::vector<uint8_t> slotFlags, slotMesh;
  TestMap valueMap{16, 16};
  // Two views, each with its two byte lists per dense index.
  std::vector<uint8_t> viewBytes[4];
  struct ViewRecord {
    ListRecord lastMeshLod, meshLodFade;
  };
  std::vector<ViewRecord> viewRecords = std::vector<ViewRecord>(4);
  MapRecord views{};
  std::vector<int32_t> viewKeys = std::vector<int32_t>(4), viewNext = std::vector<int32_t>(4, -1),
                       viewBuckets = std::vector<int32_t>(4, -1);

  DrawScene(uint32_t seed, int32_t count, bool one) : renderers(count), oneEach(one) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
    for (int k = 0; k < 5; ++k) {
      // Levels range from 0 to 3, on both sides of the 2 at which the flag byte changes.
      meshLods.push_back({pick(4), {}});
      meshWord.push_back(500 + k);
    }
    // The counts sit around the inline limit: none, 3 and 7 inline, 8 as the smallest heap list,
    // and 20, which needs more than a capacity of 16.
    const int32_t materialCounts[] = {0, 3, 7, 8, 20};
    for (int32_t r = 0; r < renderers; ++r) {
      word8.push_back(r * 11), word56.push_back(r * 13), mapKey.push_back(pick(12));
      // Just the low 16 bits count, so 0x1FFFE acts as 0xFFFE. That value and 0xFFFF both satisfy
      // the test in the first flag byte, but they differ in the second.
      const int32_t lightmaps[] = {0xFFFF, 0x1FFFE, 0x1234, 0};
      lightmap.push_back(lightmaps[pick(4)]);
      flagWord.push_back(static_cast<uint32_t>(rng()));
      mesh.push_back(pick(5));
      // Takes the running total before this renderer's instances are added. Up to three follow, or
      // none, and then the next renderer starts at the same index.
      firstInstance.push_back(instances);
      instanceCount.push_back(one ? 1 : pick(4));
      instances += instanceCount.back();
      materialCount.push_back(static_cast<int16_t>(materialCounts[pick(5)]));
      // Marks where this renderer's run in materialIndex begins, so it must be stored before the
      // run is appended.
      firstSlot.push_back(static_cast<uint32_t>(materialIndex.size()));
      for (int k = 0; k < materialCount.back(); ++k) materialIndex.push_back(pick(50));
      for (int k = 0; k < 3; ++k) localBounds.push_back(uni(-5, 5));
      // The last three of the six floats are extents and stay positive; the first three are the
      // centre.
      for (int k = 0; k < 3; ++k) localBounds.push_back(uni(0.1f, 3));
      word280.push_back((uint64_t{rng()} << 32) | rng());
    }
    if (one) instances = renderers;
    for (int k = 0; k < 50; ++k) materialValue.push_back(7000 + k);
    for (int32_t i = 0; i < instances; ++i) {
      // Elements 0, 5, 10 and 15 form the diagonal of the 4 by 4 matrix and start at 1, with small
      // values elsewhere.
      for (int c = 0; c < 16; ++c) matrices.push_back(c % 5 == 0 ? 1.0f : uni(-0.5f, 0.5f));
      if (pick(2)) matrices[16 * i + 5] = -2;  // mirrored more often than not
      for (int c = 12; c < 15; ++c) matrices[16 * i + c] = uni(-20, 20);
      matrices[16 * i + 15] = 1;
    }
    // Handle of instance i: a permutation; dense index of a handle: another.
    for (int32_t i = 0; i < instances; ++i) handles.push_back(i), handleToDenseItems.push_back(i);
    // Two separate shuffles make handle, dense index and instance index differ, so using one in
    // place of another shows up.
    std::shuffle(handles.begin(), handles.end(), rng);
    std::shuffle(handleToDenseItems.begin(), handleToDenseItems.end(), rng);
    sharedHandle.assign(instances, 0);
    for (int32_t r = 0; r < renderers; ++r)
      for (int32_t k = 0; k < (one ? 1 : instanceCount[r]); ++k)
        sharedHandle[handleToDenseItems[handles[(one ? r : firstInstance[r]) + k]]] = renderers - 1 - r;
    // 7 has no factor in common with the 150 or 3 renderers used here, so this is a permutation
    // and each renderer gets a slot of its own. With 150, shared handle 1 goes to slot 9 and 22 to
    // slot 6. A multiple of 7 would make renderers share slots.
    for (int32_t sh = 0; sh < renderers; ++sh) sharedToSlotItems.push_back((sh * 7 + 2) % renderers);
    handleToDense.items = handleToDenseItems.data(), handleToDense.length = instances;
    sharedToSlot.items = sharedToSlotItems.data(), sharedToSlot.length = renderers;
    // Even keys 0 to 10 map to 40 to 45. mapKey ranges over 0 to 11, so the odd ones are misses.
    for (int k = 0; k < 6; ++k) valueMap.Put(k * 2, 40 + k, true);

    // Starts with alternating bits, so the job has to clear bits as well as set them, and
    // untouched ones can be recognised. The division rounds up to cover a partial last word.
    mirrored.assign((instances + 63) / 64, 0x5555555555555555ull);
    worldBounds.assign(6 * instances, 0), word640.assign(instances, 0), word760.assign(instances, 0);
    slot816.assign(renderers, 0), slot848.assign(renderers, 0), slot896.assign(renderers, 0), slot928.assign(renderers, 0);
    slotLists.assign(renderers, MaterialListRecord{});
    slotBounds.assign(6 * renderers, 0), slotFlags.assign(2 * renderers, 0), slotMesh.assign(12 * renderers, 0);
    // 7 differs from the 255 the job writes, which separates touched entries from untouched ones.
    for (int v = 0; v < 4; ++v) viewBytes[v].assign(instances, 7);
    for (int e = 0; e < 2; ++e) {
      viewRecords[e].lastMeshLod = {viewBytes[2 * e].data(), instances, instances, 0, 0};
      viewRecords[e].meshLodFade = {viewBytes[2 * e + 1].data(), instances, instances, 0, 0};
    }
    // The map's value pointer is typed for integers, but the values here are whole ViewRecords.
    views.values = reinterpret_cast<int32_t*>(viewRecords.data());
    views.keys = viewKeys.data(), views.next = viewNext.data(), views.buckets = viewBuckets.data();
    views.capacity = 4, views.bucketMask = 3, views.allocatedCount = 2;
    // Bucket 1 leads to entry 0, then entry 1, then the end; the other buckets are empty. A walk
    // that stops at the first entry would leave the second view's bytes at 7.
    viewBuckets[1] = 0, viewNext[0] = 1;  // both views in one chain
  }
  // Lays the pointers out at the byte offsets the job reads, with zeros in between. The bytes hold
  // addresses of the scene's current storage, so build the record after the last change to its
  // vectors.
  std::vector<uint8_t> Record() {
    std::vector<uint8_t> b(976, 0);
    // The argument's type sets how many bytes are written, which is why the bool is cast to a
    // single byte below.
    auto put = [&](int at, auto v) { std::memcpy(b.data() + at, &v, sizeof v); };
    put(0, static_cast<uint8_t>(oneEach));
    put(8, word8.data()), put(24, localBounds.data()), put(56, word56.data()), put(104, mapKey.data());
    put(120, lightmap.data()), put(136, flagWord.data()), put(168, mesh.data()), put(200, firstSlot.data());
    put(216, materialCount.data()), put(232, firstInstance.data()), put(248, instanceCount.data());
    put(280, word280.data()), put(312, matrices.data()), put(360, meshWord.data()), put(376, meshLods.data());
    put(440, materialIndex.data()), put(456, materialValue.data()), put(504, handles.data());
    put(520, &valueMap.record), put(552, &handleToDense), put(576, sharedHandle.data()), put(600, mirrored.data());
    put(624, worldBounds.data()), put(640, word640.data()), put(760, word760.data()), put(792, &sharedToSlot);
    put(816, slot816.data()), put(832, slotLists.data()), put(848, slot848.data()), put(864, slotBounds.data());
    put(880, slotFlags.data()), put(896, slot896.data()), put(912, slotMesh.data()), put(928, slot928.data());
    put(960, &views);
    return b;
  }
};
static_assert(sizeof(DrawScene::MeshLod) == 12);

// Recomputes each renderer's results from the scene's inputs and compares them with what the job
// stored, then checks that entries no renderer reached are unchanged.
void ExpectDrawData(const DrawScene& sc) {
  std::vector<bool> touched(sc.instances, false);
  for (int32_t r = 0; r < sc.renderers; ++r) {
    SCOPED_TRACE("renderer " + std::to_string(r));
    const int32_t n = sc.oneEach ? 1 : sc.instanceCount[r];
    const int32_t first = sc.oneEach ? r : sc.firstInstance[r];
    // A renderer without instances builds nothing. Leaving here also matters for the next lookup,
    // because its first index may lie one past the last instance.
    if (n < 1) continue;
    const int32_t s = sc.sharedToSlotItems[sc.sharedHandle[sc.handleToDenseItems[sc.handles[first]]]];
    const uint32_t d = sc.flagWord[r], L = static_cast<uint32_t>(sc.lightmap[r]) & 0xFFFF;
    // Material list.
    const MaterialListRecord& list = sc.slotLists[s];
    const int32_t c = sc.materialCount[r];
    ASSERT_EQ(list.count, c);
    EXPECT_EQ(list.isInline, c < 8);
    if (c < 8) {
      EXPECT_EQ(list.inlineCount, c);
      // The first slots may have held a heap pointer before the run, so an inline list must also
      // clear it.
      EXPECT_EQ(list.values, nullptr);
    } else {
      EXPECT_EQ(list.heapLength, c);
      // 8 materials get room for 16, and 20 get room for 32.
      EXPECT_EQ(list.heapCapacity, c <= 16 ? 16 : 32);
      EXPECT_EQ(list.allocator, 4u);
      EXPECT_EQ(list.owned & 1, 1);
    }
    const int32_t* values = c < 8 ? list.inlineValues : list.values;
    for (int32_t k = 0; k < c; ++k) EXPECT_EQ(values[k], sc.materialValue[sc.materialIndex[sc.firstSlot[r] + k]]);
    // Flag bytes.
    const uint32_t shadow = (d >> 10) & 3;
    // Bit 0 needs a lightmap index of 0xFFFE or 0xFFFF and the value 1 in the three flag bits 12
    // to 14. Bit 1 copies flag bit 17.
    const uint8_t byte0 = ((L >= 0xFFFE && (d & 0x7000) == 0x1000) ? 1 : 0) | (((d >> 17) & 1) << 1);
    const uint8_t byte1 = (L != 0xFFFF) + (shadow == 0 ? 2 : 0) + (shadow == 3 ? 4 : 0) +
                          (sc.meshLods[sc.mesh[r]].levels >= 2 ? 8 : 0) + ((d >> 20) & 1 ? 16 : 0);
    EXPECT_EQ(sc.slotFlags[2 * s], byte0);
    EXPECT_EQ(sc.slotFlags[2 * s + 1], byte1);
    // Copied words.
    int32_t mapped = -1;
    // The word is built when the byte in flag bits 2 to 9 is non-zero and the key is in the map;
    // otherwise it stays -1. With byte 0x12 and key 4, the map gives 42, or 0x2A, and the result
    // is 0x2A12.
    if ((d & 0x3FC) != 0 && sc.mapKey[r] % 2 == 0 && sc.mapKey[r] < 12)
      mapped = static_cast<int32_t>(((d >> 2) & 0xFF) | static_cast<uint32_t>(40 + sc.mapKey[r] / 2) << 8);
    EXPECT_EQ(sc.slot896[s], mapped);
    EXPECT_EQ(sc.slot816[s], sc.word8[r]);
    EXPECT_EQ(sc.slot848[s], sc.meshWord[sc.mesh[r]]);
    EXPECT_EQ(sc.slot928[s], sc.word56[r]);
    // Compares all six floats bit for bit, since they are copied and not computed.
    EXPECT_EQ(0, std::memcmp(&sc.slotBounds[6 * s], &sc.localBounds[6 * r], 24));
    EXPECT_EQ(0, std::memcmp(&sc.slotMesh[12 * s], &sc.meshLods[sc.mesh[r]], 12));
    // Instances.
    const float* lb = &sc.localBounds[6 * r];
    for (int32_t i = first; i < first + n; ++i) {
      const int32_t p = sc.handleToDenseItems[sc.handles[i]];
      touched[p] = true;
      const float* M = &sc.matrices[16 * i];
      for (int a = 0; a < 3; ++a) {
        // The comparison is exact, so the terms are added in a fixed order; another grouping could
        // round differently.
        const float centre = ((M[4 + a] * lb[1] + M[a] * lb[0]) + M[8 + a] * lb[2]) + M[12 + a];
        // Absolute values keep the extent from shrinking when a matrix element is negative, so the
        // box still encloses the rotated or mirrored one.
        const float extent = (std::fabs(M[4 + a] * lb[4]) + std::fabs(M[a] * lb[3])) + std::fabs(M[8 + a] * lb[5]);
        EXPECT_EQ(sc.worldBounds[6 * p + a], centre);
        EXPECT_EQ(sc.worldBounds[6 * p + 3 + a], extent);
      }
      // The determinant of the upper 3 by 3 part, worked out in double. A negative one means the
      // instance is mirrored.
      const double det = double(M[0]) * (double(M[5]) * M[10] - double(M[6]) * M[9]) -
                         double(M[4]) * (double(M[1]) * M[10] - double(M[2]) * M[9]) +
                         double(M[8]) * (double(M[1]) * M[6] - double(M[2]) * M[5]);
      // Dense index 70, for example, is bit 6 of word 1.
      EXPECT_EQ((sc.mirrored[p / 64] >> (p % 64)) & 1, det < 0 ? 1u : 0u);
      for (const auto& bytes : sc.viewBytes) EXPECT_EQ(bytes[p], 255);
      EXPECT_EQ(sc.word640[p], -1);
      EXPECT_EQ(sc.word760[p], sc.word280[r]);
    }
  }
  // Instances of no built renderer keep their bits and bytes.
  for (int32_t p = 0; p < sc.instances; ++p)
    if (!touched[p]) {
      // In the starting pattern even bits are set and odd ones clear.
      EXPECT_EQ((sc.mirrored[p / 64] >> (p % 64)) & 1, (0x5555555555555555ull >> (p % 64)) & 1);
      EXPECT_EQ(sc.viewBytes[0][p], 7);
    }
}

TEST_F(MaterialJobsTest, DrawDataOfRenderersAndTheirInstances) {
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (bool oneEach : {false, true}) {
      for (uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(std::string(variant->name) + (oneEach ? " one each" : " many") + " seed " + std::to_string(seed));
        DrawScene sc(seed, 150, oneEach);
        // Earlier heap lists in some slots: owned ones of allocator 4 are freed, others kept.
        std::vector<int32_t> keptArray(16);
        // 64 bytes hold 16 values, matching the capacity given to slot 0 below.
        void* owned = HostBlock(64, 4);
        sc.slotLists[0].values = static_cast<int32_t*>(owned), sc.slotLists[0].owned = 1, sc.slotLists[0].allocator = 4;
        sc.slotLists[0].heapCapacity = 16;
        // Slot 1 has the right allocator but isn't owned; slot 2 is owned but belongs to allocator
        // 1. Neither may be freed, and both point at vector memory, so a free would show up in the
        // log checked below.
        sc.slotLists[1].values = keptArray.data(), sc.slotLists[1].owned = 0, sc.slotLists[1].allocator = 4;
        sc.slotLists[2].values = keptArray.data(), sc.slotLists[2].owned = 1, sc.slotLists[2].allocator = 1;
        std::vector<uint8_t> record = sc.Record();
        host::RunOptions options;
        options.workers = 8, options.policy = host::RangePolicy::RandomSplits, options.seed = seed;
        Parallel(JobId::BuildRendererDrawDataJob, record.data(), sc.renderers, options);
        ExpectDrawData(sc);
        bool ownedFreed = false;
        for (const host::FreeRecord& f : JobHost::Instance().Frees()) {
          EXPECT_NE(f.pointer, keptArray.data());
          if (f.pointer == owned) {
            ownedFreed = true;
            EXPECT_EQ(f.allocator, 4);
          }
        }
        // Only a renderer that is built replaces its slot.
        bool slot0Built = false;
        for (int32_t r = 0; r < sc.renderers; ++r) {
          const int32_t first = oneEach ? r : sc.firstInstance[r];
          // The count is tested first, because first may be past the end of handles for a renderer
          // without instances.
          if ((oneEach || sc.instanceCount[r] >= 1) &&
              sc.sharedToSlotItems[sc.sharedHandle[sc.handleToDenseItems[sc.handles[first]]]] == 0)
            slot0Built = true;
        }
        // When no renderer with instances leads to slot 0, its old block must still be there, so
        // the expected result depends on the scene.
        EXPECT_EQ(ownedFreed, slot0Built);
        ExpectCleanAllocators();
        JobHost::Instance().Reset();
        Use(*variant);
      }
    }
  }
}

TEST_F(MaterialJobsTest, NamedDrawDataCases) {
  // 7, 8 and 20 materials; flag byte 1 for shadow bits 3 without lightmap on a 3-level mesh.
  for (const auto* variant : Variants()) {
    Use(*variant);
    DrawScene sc(9, 3, true);
    const int16_t counts[3] = {7, 8, 20};
    sc.materialIndex.clear();
    for (int r = 0; r < 3; ++r) {
      sc.materialCount[r] = counts[r];
      // The index table is rebuilt from scratch, so the start of each run moves too: 0, 7 and 15.
      sc.firstSlot[r] = static_cast<uint32_t>(sc.materialIndex.size());
      for (int k = 0; k < counts[r]; ++k) sc.materialIndex.push_back(k);
      sc.mesh[r] = 0;
    }
    sc.meshLods[0].levels = 3;
    // All other flag bits are zero, which leaves the shadow value 3 as the one flag that counts
    // for renderer 0.
    sc.flagWord[0] = 3u << 10, sc.lightmap[0] = 0xFFFF;
    // Refilling materialIndex may have moved its storage, so the record is made only now.
    std::vector<uint8_t> record = sc.Record();
    Parallel(JobId::BuildRendererDrawDataJob, record.data(), 3);
    ExpectDrawData(sc);
    // Follows the same chain of tables as ExpectDrawData to find the list built for renderer r.
    const auto& slot = [&](int r) -> const MaterialListRecord& {
      return sc.slotLists[sc.sharedToSlotItems[sc.sharedHandle[sc.handleToDenseItems[sc.handles[r]]]]];
    };
    uint16_t inlineCount;
    // Reads the first two bytes directly, which also pins the inline count to the start of the
    // record.
    std::memcpy(&inlineCount, &slot(0), 2);
    EXPECT_EQ(inlineCount, 7);
    EXPECT_EQ(slot(0).count, 7);
    EXPECT_EQ(slot(1).heapCapacity, 16);
    EXPECT_EQ(slot(1).heapLength, 8);
    EXPECT_EQ(slot(2).heapCapacity, 32);
    const int32_t s0 = sc.sharedToSlotItems[sc.sharedHandle[sc.handleToDenseItems[sc.handles[0]]]];
    // 4 for the shadow value 3 plus 8 for a mesh with at least two levels. Lightmap 0xFFFF adds
    // nothing and flag bit 20 is clear.
    EXPECT_EQ(sc.slotFlags[2 * s0 + 1], 12);
  }
}

}  // namespace
}  // namespace rendertest
