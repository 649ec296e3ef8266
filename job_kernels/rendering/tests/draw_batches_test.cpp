// Draw batches from renderer materials, and their upkeep: the materials job's batch and range keys,
// classes, indirect eligibility and warnings; the two key maps checked against a model through
// random rounds of adds and releases; the release's record moves and removals; the bucketing by
// range; the scatter of instance values under concurrent workers; and the instance keys that have
// no batch.
#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <tuple>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

// ---------------------------------------------------------------- the player's records

struct RangeKeyRec {
  // Each of the three byte fields fills the first byte of a 4-byte slot. The rest of the slot is
  // named padding, so that ScribblePadding can write there while Fields and HashOf leave it out.
  uint8_t byte0, pad1[3];
  uint32_t word4, word8, word12;
  uint8_t byte16, pad17[3];
  uint32_t word20;
  uint8_t indirect, pad25[3];
};
// The jobs write these records into raw lists and key arrays that the tests read by cast, so a
// changed size would shift every record after the first.
static_assert(sizeof(RangeKeyRec) == 28);

// A batch key carries its whole range key from byte 28 on. That is how a batch leads to its range,
// and why two draws that differ only in a range field never share a batch.
struct BatchKeyRec {
  uint32_t key0, key4;
  int32_t lodLevel;
  uint32_t key12, flags, key20;
  int32_t lookupKey;
  RangeKeyRec range;
  uint32_t key56;
};
static_assert(sizeof(BatchKeyRec) == 60 && offsetof(BatchKeyRec, range) == 28);

// instanceCount is the number of instance records that have this key. firstEntry is where the
// batch's slice of the instance list starts; it reads 0 after the materials job and gets its value
// from the bucketing job.
struct DrawBatchRec {
  BatchKeyRec key;
  int32_t instanceCount, firstEntry;
  uint32_t topology, drawWord72, drawWord76, indexCount;
};
static_assert(sizeof(DrawBatchRec) == 84);

// batchCount batches belong to the range. After bucketing they are found through the order array,
// at positions firstBatch to firstBatch + batchCount - 1, not at those positions of the batch
// list.
struct BatchRangeRec {
  RangeKeyRec key;
  int32_t batchCount, firstBatch;
};
static_assert(sizeof(BatchRangeRec) == 36);

// Each instance repeats the full key of its batch instead of a batch index, so a batch may change
// its place in the list without any record being rewritten.
struct InstanceRec {
  BatchKeyRec key;
  int32_t value;
};
static_assert(sizeof(InstanceRec) == 64);

// A map holder: the map, the allocator its adds grow it with, and 4 bytes the jobs do not read.
struct HolderRec {
  void* map;
  uint16_t index, version;
  uint32_t unread = 0xDEADBEEF;
};
static_assert(sizeof(HolderRec) == 16);

using ProcessFn = void (*)(bool, void*, void*, void*, void*, void*, void*, void*, void*, void*, void*);
using ReleaseFn = void (*)(void*, void*, void*, void*, void*, void*);

// ---------------------------------------------------------------- the model's view of keys

// The compared fields of a key (the bytes between them left out).
using RangeFields = std::array<uint32_t, 7>;
using BatchFields = std::array<uint32_t, 15>;
// Bytes are widened to 32 bits and kept raw, so byte16 values 1 and 2 count as different keys here
// although HashOf folds both to 1.
RangeFields Fields(const RangeKeyRec& k) {
  return {k.byte0, k.word4, k.word8, k.word12, k.byte16, k.word20, k.indirect};
}
// The seven range fields sit between lookupKey and key56, in the order of the record. A lodLevel
// of -1 becomes 0xFFFFFFFF, which keeps it distinct from level 0.
BatchFields Fields(const BatchKeyRec& k) {
  const RangeFields r = Fields(k.range);
  return {k.key0, k.key4, static_cast<uint32_t>(k.lodLevel), k.key12, k.flags, k.key20,
          static_cast<uint32_t>(k.lookupKey), r[0], r[1], r[2], r[3], r[4], r[5], r[6], k.key56};
}

// A chain of times 23 plus the next field, wrapping at 32 bits, with byte16 and indirect reduced
// to 0 or 1. With word20 = 1 and all else 0 the chain gives 1, then 23 after the indirect step, so
// the result is 1313057851 + 23 = 1313057874. It must agree with the hash the jobs use, or Find
// looks in the wrong bucket.
uint32_t HashOf(const RangeKeyRec& k) {
  uint32_t h = k.byte0;
  for (uint32_t x : {k.word4, k.word8, k.word12, uint32_t{k.byte16 != 0}, k.word20, uint32_t{k.indirect != 0}})
    h = h * 23 + x;
  return h + 1313057851u;
}
// The range's fields are first added to the batch's own words, so nine words are chained and not
// fifteen. Different keys can therefore collide: key0 500 with byte0 1 gives the same first word
// as key0 501 with byte0 0. The sums wrap, so lodLevel -1 with word8 2 gives 1.
uint32_t HashOf(const BatchKeyRec& k) {
  const RangeKeyRec& r = k.range;
  const uint32_t x[9] = {k.key0 + r.byte0, k.key4 + r.word4, static_cast<uint32_t>(k.lodLevel) + r.word8,
                         k.key12 + r.word12, k.flags + (r.byte16 != 0), k.key20 + r.word20,
                         uint32_t{r.indirect != 0}, static_cast<uint32_t>(k.lookupKey), k.key56};
  uint32_t h = x[0];
  for (int i = 1; i < 9; ++i) h = h * 23 + x[i];
  return h + 0x73adcbd6u;
}

// A map with whole-record keys, read through its own pointers: the entries of every chain, and
// the value of a key found from the bucket that the model's hash names.
template <typename Key>
struct KeyedMapView {
  // A reference, not a copy: the view shows the map as it is at each call, and the map must
  // outlive it.
  const MapRecord& m;
  const Key* KeyAt(int32_t e) const { return reinterpret_cast<const Key*>(m.keys) + e; }
  // Walks every bucket's chain, so entries that sit on a free list are not counted. bucketMask is
  // the index of the last bucket, hence the <=. With capacity 0 no bucket is read, since an
  // EmptyMap has no bucket array.
  int32_t LiveEntries() const {
    int32_t n = 0;
    for (int32_t b = 0; m.capacity > 0 && b <= m.bucketMask; ++b)
      for (int32_t e = m.buckets[b]; e >= 0 && e < m.capacity; e = m.next[e]) ++n;
    return n;
  }
  // Only the chain of the key's own bucket is searched, so an entry stored under another hash
  // counts as missing even if its key is equal. *value is written only when the key is found;
  // callers that check it afterwards preset it to -1.
  bool Find(const Key& key, int32_t* value) const {
    if (m.capacity == 0 || m.allocatedCount <= 0) return false;
    for (int32_t e = m.buckets[HashOf(key) & static_cast<uint32_t>(m.bucketMask)]; e >= 0 && e < m.capacity; e = m.next[e])
      if (Fields(*KeyAt(e)) == Fields(key)) return *value = m.values[e], true;
    return false;
  }
};

// Entries on free list 0 of a map.
int32_t FreeListZero(const MapRecord& m) {
  // The bound on n ends the walk if the list loops back on itself; the result is then capacity +
  // 1, which no correct count can equal.
  int32_t n = 0;
  for (int32_t e = m.lines[0].head; e >= 0 && e < m.capacity && n <= m.capacity; e = m.next[e]) ++n;
  return n;
}

MapRecord EmptyMap() {
  // Zeroing gives capacity 0 and null arrays, the state from which the first add must grow the
  // map. The free-list heads need -1 because 0 is a valid entry index.
  MapRecord m{};
  for (auto& line : m.lines) line.head = -1;
  return m;
}

// Scribbles over the bytes between a key's fields, which no comparison may see.
void ScribblePadding(BatchKeyRec& k, uint32_t seed) {
  // A fixed seed gives the same bytes on every run. Setting the low bit makes each padding byte
  // nonzero, so that a comparison of whole records would notice it against zeroed padding.
  std::mt19937 rng(seed);
  for (uint8_t* p : {k.range.pad1, k.range.pad17, k.range.pad25})
    for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(rng() | 1);
}

// ---------------------------------------------------------------- a scene of renderers

struct MaterialDef {
  int32_t key;  // 0: no material
  // Four bits. In the expected batch flags, class bit 1 shows as 8, bit 2 as 2 and bit 8 as 16;
  // bit 4 shows only in whether the range may go indirect.
  int32_t cls;
};
struct MeshDef {
  int32_t key;
  // With 1 level a submesh gives one batch with lodLevel -1. With more it gives one batch per
  // level, numbered from 0.
  int32_t levels;
  std::vector<uint32_t> topology;  // per submesh; the submesh count
};
struct RendererDef {
  int32_t mesh = 0;
  int16_t firstSubmesh = 0;
  std::vector<int32_t> materials;  // material indices, one per slot
  // A packed flag word. The tests show the value at bit 15 coming out as the range's word8, and
  // bits 12, 13 and 19 taking part in the batch's lookupKey.
  uint32_t d = 0;
  int32_t lightmap = 0xFFFF;
  int32_t key20 = 0;
  // These go into the range key, so giving two renderers different word4 values is the simple way
  // to put them on different ranges. Only the low byte of rangeByte0 survives there.
  int32_t rangeByte0 = 0, word4 = 0, word20 = 0;
  // Instance j of the renderer takes values[firstInstance + j], so the sum of the two must not
  // exceed the size of values.
  int32_t firstInstance = 0, instances = 1;
};

// The renderer input, its maps and the batch structures (maps and lists start empty and grow
// through the host's allocator 3).
struct Scene {
  std::vector<MaterialDef> materials;
  std::vector<MeshDef> meshes;
  std::vector<RendererDef> renderers;
  bool classesFromTable = false;
  std::vector<int32_t> values;

  TestMap meshMap{64, 64}, materialMap{64, 64}, classMap{64, 64};
  MapRecord rangeMap = EmptyMap(), batchMap = EmptyMap();
  ListRecord rangeList{nullptr, 0, 0, 3, 0}, batchList{nullptr, 0, 0, 3, 0}, recordList{nullptr, 0, 0, 3, 0};
  // These pointers, and the holders below, point at members of this same object. A copied or moved
  // Scene would still refer to the old one, so the helpers take it by reference.
  ListRecord *rangePtr = &rangeList, *batchPtr = &batchList, *recordPtr = &recordList;
  HolderRec meshHolder{&meshMap.record, 0, 0}, materialHolder{&materialMap.record, 0, 0},
      classHolder{&classMap.record, 0, 0}, rangeHolder{&rangeMap, 3, 0}, batchHolder{&batchMap, 3, 0};

  // Columns of the input, kept for the call.
  std::vector<int32_t> key20, rangeByte0, word4, lightmap, word20, meshOf, firstInstance, instances;
  std::vector<uint32_t> d, firstSlot, firstRecord;
  std::vector<int16_t> firstSubmesh, materialCount, submeshCount;
  std::vector<int32_t> meshKey, slotMaterial, materialKey, materialClass;
  std::vector<std::array<int32_t, 3>> levels;
  std::vector<std::array<uint8_t, 48>> submeshes;
  JobRecord input;
  struct {
    int32_t* items;
    int32_t count, unread;
  } valueList{};

  // Gives each submesh record three words found nowhere else, so an assertion can tell which
  // record and which word a batch was filled from: record 5, word 1 gives 20005.
  static uint32_t DrawWord(int32_t record, int word) { return 10000u * (word + 1) + static_cast<uint32_t>(record); }

  bool mapsLaid = false;

  // The input's columns from the definitions; the lookup maps once (their keys do not change).
  void Lay() {
    for (auto* v : {&key20, &rangeByte0, &word4, &lightmap, &word20, &meshOf, &firstInstance, &instances, &meshKey,
                    &slotMaterial, &materialKey, &materialClass})
      v->clear();
    for (auto* v : {&d, &firstSlot, &firstRecord}) v->clear();
    for (auto* v : {&firstSubmesh, &materialCount, &submeshCount}) v->clear();
    levels.clear(), submeshes.clear();
    // Latched at the first call. Later calls rebuild the columns but put no keys, so materials and
    // meshes must be complete before the first Process; one added later would be missing from the
    // lookup maps.
    const bool putKeys = !mapsLaid;
    mapsLaid = true;
    for (size_t m = 0; m < materials.size(); ++m) {
      const int32_t cls = materials[m].cls;
      materialKey.push_back(materials[m].key);
      // The class goes to the source the job should read, and its complement to the other one.
      // With class 5 the wrong source holds 10, so reading it gets all four bits wrong.
      materialClass.push_back(classesFromTable ? cls : cls ^ 0xF);
      if (putKeys && materials[m].key != 0) {
        // The mapped values start at 700 for materials and 500 for meshes. They come back as key12
        // and key0 of the batches, which shows that the job looked the key up and did not pass on
        // the index or the key itself.
        materialMap.Put(materials[m].key, 700 + static_cast<int32_t>(m), false);
        classMap.Put(materials[m].key, classesFromTable ? cls ^ 0xF : cls, false);
      }
    }
    for (size_t m = 0; m < meshes.size(); ++m) {
      const MeshDef& mesh = meshes[m];
      if (putKeys) meshMap.Put(mesh.key, 500 + static_cast<int32_t>(m), false);
      meshKey.push_back(mesh.key);
      levels.push_back({mesh.levels, 0, 0});
      submeshCount.push_back(static_cast<int16_t>(mesh.topology.size()));
      // Taken before the mesh's own records are appended, so it is the index of the first of them.
      firstRecord.push_back(static_cast<uint32_t>(submeshes.size()));
      // Records run submesh by submesh with the levels side by side. With 2 levels, submesh 2 at
      // level 1 is record 2 * 2 + 1 = 5 of its mesh. At least one record is laid even for a mesh
      // without levels.
      const int32_t perSubmesh = std::max(mesh.levels, 1);
      for (uint32_t topology : mesh.topology) {
        for (int32_t l = 0; l < perSubmesh; ++l) {
          std::array<uint8_t, 48> rec{};
          const int32_t number = static_cast<int32_t>(submeshes.size());
          const uint32_t words[4] = {topology, DrawWord(number, 0), DrawWord(number, 1), DrawWord(number, 2)};
          // The topology and the three draw words fill bytes 24 to 39 of the 48-byte record; all
          // other bytes stay zero.
          std::memcpy(rec.data() + 24, words, sizeof words);
          submeshes.push_back(rec);
        }
      }
    }
    for (const RendererDef& r : renderers) {
      key20.push_back(r.key20), rangeByte0.push_back(r.rangeByte0), word4.push_back(r.word4);
      lightmap.push_back(r.lightmap), d.push_back(r.d), word20.push_back(r.word20), meshOf.push_back(r.mesh);
      // firstSlot is the size of slotMaterial before this renderer's materials are appended at the
      // end of the loop body. Appending first would point it past its own slots.
      firstSubmesh.push_back(r.firstSubmesh), firstSlot.push_back(static_cast<uint32_t>(slotMaterial.size()));
      materialCount.push_back(static_cast<int16_t>(r.materials.size()));
      firstInstance.push_back(r.firstInstance), instances.push_back(r.instances);
      for (int32_t mat : r.materials) slotMaterial.push_back(mat);
    }
    // The addresses are taken only now that every column is full, because a push_back may move a
    // vector's storage. Starting from a fresh record drops the addresses of the previous call.
    input = JobRecord{};
    input.Set(0, key20.data()).Set(8, static_cast<int32_t>(renderers.size()));
    input.Set(48, rangeByte0.data()).Set(64, word4.data()).Set(112, lightmap.data()).Set(128, d.data());
    input.Set(144, word20.data()).Set(160, meshOf.data()).Set(176, firstSubmesh.data()).Set(192, firstSlot.data());
    input.Set(208, materialCount.data()).Set(224, firstInstance.data()).Set(240, instances.data());
    input.Set(352, meshKey.data()).Set(368, levels.data()).Set(384, submeshCount.data()).Set(400, firstRecord.data());
    input.Set(416, submeshes.data()).Set(432, slotMaterial.data()).Set(448, materialKey.data());
    input.Set(464, materialClass.data()).Set(472, int32_t{classesFromTable ? 1 : 0});
    valueList = {values.data(), static_cast<int32_t>(values.size()), 0};
  }

  // With oneEach a renderer gets one instance, whose value sits at the renderer's own position in
  // values; without it firstInstance and instances decide. The maps and lists are kept between
  // calls, so repeated calls add to the batches already there.
  void Process(bool oneEach) {
    Lay();
    RenderingTest::Body<ProcessFn>(JobId::ProcessRendererMaterialsJob)(
        oneEach, &valueList, input.bytes, &meshHolder, &materialHolder, &classHolder, &rangeHolder, &rangePtr,
        &batchHolder, &batchPtr, &recordPtr);
  }
  // The positions index recordList as it stands before the call, and every caller passes them in
  // ascending order. They are taken by value because the job gets a pointer to writable storage.
  void Release(std::vector<int32_t> positions) {
    KeyList remove{positions.data(), static_cast<int32_t>(positions.size())};
    RenderingTest::Body<ReleaseFn>(JobId::ReleaseDrawBatchesJob)(&remove, &recordPtr, &rangeHolder, &batchHolder,
                                                                 &rangePtr, &batchPtr);
  }

  // These read the list's current storage. Process may grow a list and Release may move its
  // entries, so fetch the pointer again after either, or copy the record first.
  DrawBatchRec* Batches() const { return static_cast<DrawBatchRec*>(batchList.items); }
  BatchRangeRec* Ranges() const { return static_cast<BatchRangeRec*>(rangeList.items); }
  InstanceRec* Records() const { return static_cast<InstanceRec*>(recordList.items); }
  // A copy, so the records can be compared or changed without touching the list the jobs work on.
  std::vector<InstanceRec> RecordVector() const { return {Records(), Records() + recordList.length}; }
  std::vector<int32_t> RecordValues() const {
    std::vector<int32_t> out;
    for (const InstanceRec& r : RecordVector()) out.push_back(r.value);
    return out;
  }
};

class DrawBatchesTest : public RenderingTest {};

// ---------------------------------------------------------------- materials to batches

TEST_F(DrawBatchesTest, MaterialsBecomeBatchesWithTheirKeysClassesAndWarnings) {
  constexpr const char* kTooMany =
      "Material count in the shared material list is higher than sub mesh count for the mesh. Object may be corrupted.";
  constexpr const char* kNull = "Material in the shared materials list is null. Object will be partially rendered.";
  // slot is the submesh drawn, lodLevel is -1 for a mesh with one level, and material is an index
  // into the case's materials.
  struct Expected {
    int32_t slot, lodLevel, material;
  };
  struct Case {
    const char* what;
    std::vector<MaterialDef> materials;
    MeshDef mesh;
    std::vector<int32_t> slots;
    int32_t device;
    bool fromTable;
    std::vector<Expected> batches;  // in list order
    // One value for the whole range: a single draw that cannot go indirect turns it off for all.
    // In these cases that is a topology of 2 without class bit 4, or class bit 4 on device 16. In
    // the last case submesh 0 has topology 2 but is not drawn, so the range stays indirect.
    uint8_t indirect;
    // The lines are compared exactly, repeats and order included. One slot too many is reported
    // twice, while a null material is reported once.
    std::vector<std::string> log;
    int16_t firstSubmesh = 0;  // batches' slot is the submesh: first submesh + material slot
  } cases[] = {
      {"3 materials on 2 submeshes", {{11, 0}, {12, 0}, {13, 0}}, {40, 1, {0, 0}}, {0, 1, 2}, 2, false,
       {{0, -1, 0}, {1, -1, 1}}, 1, {kTooMany, kTooMany}},
      {"a null material", {{11, 0}, {0, 0}, {13, 0}}, {40, 1, {0, 0, 0}}, {0, 1, 2}, 2, false,
       {{0, -1, 0}, {2, -1, 2}}, 1, {kNull}},
      {"3 levels", {{11, 1}}, {40, 3, {0}}, {0}, 2, false, {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}, 1, {}},
      {"2 levels", {{11, 8}}, {40, 2, {0}}, {0}, 2, true, {{0, 0, 0}, {0, 1, 0}}, 1, {}},
      {"class 4 on device 16", {{11, 4}, {12, 0}}, {40, 1, {2, 0}}, {0, 1}, 16, false,
       {{0, -1, 0}, {1, -1, 1}}, 0, {}},
      {"class 4 lets quads go indirect elsewhere", {{11, 4}, {12, 0}}, {40, 1, {2, 0}}, {0, 1}, 2, false,
       {{0, -1, 0}, {1, -1, 1}}, 1, {}},
      {"quads without class 4", {{11, 4}, {12, 2}}, {40, 1, {0, 2}}, {0, 1}, 2, true, {{0, -1, 0}, {1, -1, 1}}, 0, {}},
      {"class 4 from the table on device 16", {{11, 5}}, {40, 1, {0}}, {0}, 16, true, {{0, -1, 0}}, 0, {}},
      {"from the second submesh on, 2 levels", {{11, 0}, {12, 2}}, {40, 2, {2, 3, 5}}, {0, 1}, 2, false,
       {{1, 0, 0}, {1, 1, 0}, {2, 0, 1}, {2, 1, 1}}, 1, {}, 1},
  };
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + variant->name);
      JobHost::Instance().Reset();
      JobHost::Instance().SetGraphicsDeviceType(c.device);
      Scene s;
      s.materials = c.materials;
      s.meshes = {c.mesh};
      s.classesFromTable = c.fromTable;
      RendererDef r;
      r.firstSubmesh = c.firstSubmesh;
      r.materials = c.slots;
      // Bit 19 adds 2 to the expected lookupKey and 0x1000 adds 4. The 2 placed at bit 15 has to
      // come back as the range's word8.
      r.d = (1u << 19) | (2u << 15) | (1u << 10) | (1u << 1) | 0x1000;
      r.lightmap = 0x0003FFFF;  // low 16 bits 0xFFFF: component bit 4 from the flag word
      // 0x1FE has a bit above the low byte, so the expected byte0 of 0xFE proves the cut to 8
      // bits. key20 must reach the batch only where the material's class has bit 1, and be 0
      // otherwise.
      r.key20 = 77, r.rangeByte0 = 0x1FE, r.word4 = 44, r.word20 = 20;
      r.firstInstance = 2, r.instances = 3;
      s.renderers = {r};
      s.values = {90, 91, 92, 93, 94, 95};
      s.Process(false);

      EXPECT_EQ(JobHost::Instance().LogLines(), c.log);
      ASSERT_EQ(s.rangeList.length, 1);
      const BatchRangeRec& range = s.Ranges()[0];
      EXPECT_EQ(Fields(range.key), (RangeFields{0xFE, 44, 2, 1, 1, 20, c.indirect}));
      EXPECT_EQ(range.batchCount, static_cast<int32_t>(c.batches.size()));
      ASSERT_EQ(s.batchList.length, static_cast<int32_t>(c.batches.size()));
      for (size_t i = 0; i < c.batches.size(); ++i) {
        const Expected& e = c.batches[i];
        const DrawBatchRec& b = s.Batches()[i];
        const int32_t cls = c.materials[e.material].cls;
        // 0x60 is present in every case here and the class bits are added to it: class 5 gives
        // 0x60 + 8 = 0x68, class 8 gives 0x60 + 16 = 0x70.
        const uint32_t flags = 0x60u | (cls & 2) | ((cls & 1) << 3) | ((cls & 8) << 1);
        EXPECT_EQ(b.key.key0, 500u);
        EXPECT_EQ(b.key.key4, static_cast<uint32_t>(e.slot));
        EXPECT_EQ(b.key.lodLevel, e.lodLevel);
        EXPECT_EQ(b.key.key12, static_cast<uint32_t>(700 + e.material));
        EXPECT_EQ(b.key.flags, flags);
        EXPECT_EQ(b.key.key20, (cls & 1) ? 77u : 0u);
        EXPECT_EQ(b.key.lookupKey, 1 + 2 + 4);
        EXPECT_EQ(Fields(b.key.range), Fields(range.key));
        // The full 32-bit lightmap value is kept in the key, although only its low 16 bits decide
        // the component mask.
        EXPECT_EQ(b.key.key56, 0x0003FFFFu);
        // The same layout that Lay uses. lodLevel -1 stands for the only record of its submesh, so
        // it counts as level 0.
        const int32_t record = e.slot * std::max(c.mesh.levels, 1) + std::max(e.lodLevel, 0);
        EXPECT_EQ(b.topology, c.mesh.topology[e.slot]);
        // The record's draw words do not land in the order of the batch's fields: the first goes
        // to drawWord76, the second to indexCount and the third to drawWord72.
        EXPECT_EQ(b.drawWord76, Scene::DrawWord(record, 0));
        EXPECT_EQ(b.indexCount, Scene::DrawWord(record, 1));
        EXPECT_EQ(b.drawWord72, Scene::DrawWord(record, 2));
        EXPECT_EQ(b.instanceCount, 3);
        EXPECT_EQ(b.firstEntry, 0);
        // One record per instance, in order, after the batches before it.
        for (int32_t j = 0; j < 3; ++j) {
          const InstanceRec& rec = s.Records()[3 * i + j];
          EXPECT_EQ(Fields(rec.key), Fields(b.key));
          EXPECT_EQ(rec.value, 92 + j);
        }
      }
      EXPECT_EQ(s.recordList.length, 3 * static_cast<int32_t>(c.batches.size()));
      int32_t value = -1;
      EXPECT_TRUE(KeyedMapView<RangeKeyRec>{s.rangeMap}.Find(range.key, &value));
      // The map's value is the position in the range list, here the only one.
      EXPECT_EQ(value, 0);
      ExpectCleanAllocators();
    }
  }
}

// The mask starts at 1, and bit 19 of d adds 2. A lightmap whose low 16 bits are 0xFFFE or 0xFFFF
// adds 4 if the two bits from bit 12 hold exactly 1, which is why 0x3000 adds nothing. Any other
// low half in the cases adds 8 and ignores those bits: 0x12345 with bit 19 gives 1 + 2 + 8 = 11,
// and 0x10000 with 0x1000 gives 9.
TEST_F(DrawBatchesTest, ComponentMaskFollowsTheLightmapAndFlagWord) {
  struct Case {
    uint32_t d;
    int32_t lightmap;
    int32_t mask;
  } cases[] = {
      {0, 0xFFFF, 1},       {0x1000, 0xFFFE, 5},      {0x3000, 0xFFFF, 1},       {1u << 19, 0x12345, 11},
      {0x1000, 0x10000, 9}, {(1u << 19) | 0x1000, -1, 7},
  };
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << variant->name << " d " << c.d << " lightmap " << c.lightmap);
      JobHost::Instance().Reset();
      Scene s;
      s.materials = {{11, 0}};
      s.meshes = {{40, 1, {0}}};
      RendererDef r;
      r.materials = {0};
      r.d = c.d, r.lightmap = c.lightmap;
      s.renderers = {r};
      s.values = {5};
      s.Process(false);
      ASSERT_EQ(s.batchList.length, 1);
      EXPECT_EQ(s.Batches()[0].key.lookupKey, c.mask);
    }
  }
}

TEST_F(DrawBatchesTest, OneInstanceEachTakesTheRenderersOwnValuesAndSharesBatches) {
  for (const auto* variant : Variants()) {
    SCOPED_TRACE(variant->name);
    Use(*variant);
    Scene s;
    s.materials = {{11, 0}};
    s.meshes = {{40, 1, {0, 0}}};
    for (int k = 0; k < 5; ++k) {
      RendererDef r;
      r.materials = {0};
      // Renderers 0, 2 and 4 draw submesh 0 while 1 and 3 draw submesh 1, which gives two batches
      // of 3 and 2 instances. No range field differs, so both share one range.
      r.firstSubmesh = static_cast<int16_t>(k % 2);
      r.instances = 0;  // not read with one instance each
      s.renderers.push_back(r);
    }
    s.values = {50, 51, 52, 53, 54};
    s.Process(true);
    ASSERT_EQ(s.recordList.length, 5);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(s.Records()[k].value, 50 + k);
    ASSERT_EQ(s.batchList.length, 2);
    EXPECT_EQ(s.Batches()[0].instanceCount, 3);
    EXPECT_EQ(s.Batches()[1].instanceCount, 2);
    ASSERT_EQ(s.rangeList.length, 1);
    EXPECT_EQ(s.Ranges()[0].batchCount, 2);
    JobHost::Instance().Reset();
  }
}

TEST_F(DrawBatchesTest, ARendererWithoutInstancesIsSkippedAndARangeWithoutBatchesStays) {
  for (const auto* variant : Variants()) {
    SCOPED_TRACE(variant->name);
    Use(*variant);
    Scene s;
    s.materials = {{0, 0}, {11, 0}};
    s.meshes = {{40, 1, {0}}};
    RendererDef nullOnly;
    nullOnly.materials = {0};
    RendererDef none;
    none.materials = {1};
    none.instances = 0;
    // A different word4 would put this renderer on a range of its own, so a range list of length 1
    // shows that it was skipped before its range was added. The one range left comes from the
    // renderer whose only material is null.
    none.word4 = 9;
    s.renderers = {nullOnly, none};
    s.values = {1};
    s.Process(false);
    ASSERT_EQ(s.rangeList.length, 1);
    EXPECT_EQ(s.Ranges()[0].batchCount, 0);
    EXPECT_EQ(s.batchList.length, 0);
    EXPECT_EQ(s.recordList.length, 0);
    JobHost::Instance().Reset();
  }
}

// ---------------------------------------------------------------- the maps against a model

// The batch structures as the model derives them from the records alone: every record's key has a
// batch holding as many instances as there are such records, every batch's range key a range
// counting its batches, and both maps hold exactly the list positions.
void ExpectConsistent(const Scene& s) {
  std::map<BatchFields, int32_t> instances;
  for (const InstanceRec& r : s.RecordVector()) ++instances[Fields(r.key)];
  std::map<RangeFields, int32_t> batchesOfRange;
  // The lengths are compared before the loop because operator[] inserts a zero count for a key
  // that no record has. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(s.batchList.length, static_cast<int32_t>(instances.size()));
  const KeyedMapView<BatchKeyRec> batchMap{s.batchMap};
  for (int32_t i = 0; i < s.batchList.length; ++i) {
    const DrawBatchRec& b = s.Batches()[i];
    EXPECT_EQ(b.instanceCount, instances[Fields(b.key)]) << "batch " << i;
    int32_t value = -1;
    EXPECT_TRUE(batchMap.Find(b.key, &value)) << "batch " << i;
    EXPECT_EQ(value, i);
    ++batchesOfRange[Fields(b.key.range)];
  }
  // The loop has shown that every batch is in the map. Equal counts also show that the map holds
  // nothing else, such as the entry of a removed batch.
  EXPECT_EQ(batchMap.LiveEntries(), s.batchList.length);
  // A range without batches fails here, so this check suits only scenes in which each renderer
  // yields at least one batch.
  ASSERT_EQ(s.rangeList.length, static_cast<int32_t>(batchesOfRange.size()));
  const KeyedMapView<RangeKeyRec> rangeMap{s.rangeMap};
  for (int32_t r = 0; r < s.rangeList.length; ++r) {
    const BatchRangeRec& range = s.Ranges()[r];
    EXPECT_EQ(range.batchCount, batchesOfRange[Fields(range.key)]) << "range " << r;
    int32_t value = -1;
    EXPECT_TRUE(rangeMap.Find(range.key, &value)) << "range " << r;
    EXPECT_EQ(value, r);
  }
  EXPECT_EQ(rangeMap.LiveEntries(), s.rangeList.length);
}

TEST_F(DrawBatchesTest, KeyMapsFollowAModelThroughAddsAndReleases) {
  for (const auto* variant : Variants()) {
    SCOPED_TRACE(variant->name);
    Use(*variant);
    std::mt19937 rng(7);
    // Gives 0 to n - 1. Every choice draws from the one seeded generator, so adding or moving a
    // call changes all the scenes that follow.
    auto pick = [&](int n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    Scene s;
    for (int m = 0; m < 6; ++m) s.materials.push_back({20 + m, pick(16)});
    s.meshes = {{40, 1, {0, 2, 0}}, {41, 3, {0, 3}}, {42, 2, {2}}};
    for (int v = 0; v < 400; ++v) s.values.push_back(1000 + v);
    std::vector<InstanceRec> model;
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(round);
      // New renderers, drawing through batches old and new.
      s.renderers.clear();
      // The limit is drawn again at each pass, so a round has one to four renderers and the
      // smaller counts are more likely.
      for (int k = 0; k < 1 + pick(4); ++k) {
        RendererDef r;
        r.mesh = pick(3);
        r.materials = {pick(6), pick(6)};
        // Both materials are drawn first and the list is then cut to one or two, so the generator
        // advances equally for either length.
        r.materials.resize(1 + pick(2));
        r.d = static_cast<uint32_t>(pick(2)) << 15 | static_cast<uint32_t>(pick(2)) << 1;
        r.word4 = pick(2);
        // At most 299, and at most 4 instances follow, so the last value read is number 302 of the
        // 400.
        r.firstInstance = pick(300);
        r.instances = 1 + pick(4);
        s.renderers.push_back(r);
      }
      const int32_t before = s.recordList.length;
      s.Process(false);
      std::vector<InstanceRec> added(s.Records() + before, s.Records() + s.recordList.length);
      for (size_t i = 0; i < added.size(); ++i) {
        // The padding is changed after the job has made the records, so the coming release has to
        // find their batches by the compared fields alone.
        ScribblePadding(s.Records()[before + i].key, static_cast<uint32_t>(round * 1000 + i));
        model.push_back(s.Records()[before + i]);
      }
      ExpectConsistent(s);
      // Release a random ascending selection; the model moves records as the player expects.
      std::vector<int32_t> positions;
      for (int32_t q = 0; q < s.recordList.length; ++q)
        if (pick(3) == 0) positions.push_back(q);
      const int32_t n = static_cast<int32_t>(model.size());
      // The highest hole is filled first, each time with the record that is last at that moment. A
      // hole in the tail is thus settled before its record is moved on. The k-th step reads
      // position n - 1 - k, which may already hold a record moved by an earlier step.
      for (size_t k = 0; k < positions.size(); ++k) model[positions[positions.size() - 1 - k]] = model[n - 1 - k];
      model.resize(n - positions.size());
      s.Release(positions);
      const std::vector<InstanceRec> records = s.RecordVector();
      ASSERT_EQ(records.size(), model.size());
      for (size_t i = 0; i < model.size(); ++i) {
        EXPECT_EQ(records[i].value, model[i].value) << i;
        EXPECT_EQ(Fields(records[i].key), Fields(model[i].key)) << i;
      }
      ExpectConsistent(s);
    }
    // Releasing everything leaves empty lists and maps whose entries all went to free list 0.
    std::vector<int32_t> all(s.recordList.length);
    for (int32_t q = 0; q < s.recordList.length; ++q) all[q] = q;
    // Read before the release because freeing must not lower these counts: an entry that leaves
    // its chain goes to a free list and stays allocated.
    const int32_t batchEntries = s.batchMap.allocatedCount, rangeEntries = s.rangeMap.allocatedCount;
    s.Release(all);
    EXPECT_EQ(s.recordList.length, 0);
    EXPECT_EQ(s.batchList.length, 0);
    EXPECT_EQ(s.rangeList.length, 0);
    EXPECT_EQ(s.batchMap.allocatedCount, batchEntries);
    EXPECT_EQ(s.rangeMap.allocatedCount, rangeEntries);
    EXPECT_EQ(FreeListZero(s.batchMap), batchEntries);
    EXPECT_EQ(FreeListZero(s.rangeMap), rangeEntries);
    ExpectCleanAllocators();
    JobHost::Instance().Reset();
  }
}

// ---------------------------------------------------------------- release

// Two renderers of one instance each, on two ranges (word4 0 and 5): two batches.
void LayTwoRanges(Scene& s) {
  s.materials = {{11, 0}};
  s.meshes = {{40, 1, {0}}};
  RendererDef a, b;
  a.materials = b.materials = {0};
  // word4 belongs to the range key, which is part of the batch key, so this one difference makes a
  // second range and a second batch, although mesh and material are the same.
  b.word4 = 5;
  s.renderers = {a, b};
  s.values = {1};
  s.Process(false);
}

TEST_F(DrawBatchesTest, ReleaseMovesTheLastRecordsIntoTheHoles) {
  for (const auto* variant : Variants()) {
    SCOPED_TRACE(variant->name);
    Use(*variant);
    Scene s;
    s.materials = {{11, 0}};
    s.meshes = {{40, 1, {0}}};
    RendererDef r;
    r.materials = {0};
    r.instances = 7;
    s.renderers = {r};
    s.values = {10, 11, 12, 13, 14, 15, 16};
    s.Process(false);
    ASSERT_EQ(s.recordList.length, 7);
    s.Release({2, 5});
    // Position 5 is filled first and takes the last record, 16. Of the six left, position 5 is now
    // the last, so its 16 moves on into position 2, and 15 and 12 are gone.
    EXPECT_EQ(s.RecordValues(), (std::vector<int32_t>{10, 11, 16, 13, 14}));
    ASSERT_EQ(s.batchList.length, 1);
    EXPECT_EQ(s.Batches()[0].instanceCount, 5);
    JobHost::Instance().Reset();
  }
}

TEST_F(DrawBatchesTest, ReleasingTheLastInstanceRemovesBatchAndRangeOntoFreeListZero) {
  for (const auto* variant : Variants()) {
    SCOPED_TRACE(variant->name);
    Use(*variant);
    // Two batches on two ranges; the second (the last batch and the last range) goes first, so
    // that the set-then-remove order must leave its keys absent.
    Scene s;
    LayTwoRanges(s);
    ASSERT_EQ(s.batchList.length, 2);
    // Copies, because the release shortens the lists these records live in.
    const DrawBatchRec second = s.Batches()[1];
    const BatchRangeRec secondRange = s.Ranges()[1];
    const int32_t batchEntries = s.batchMap.allocatedCount, rangeEntries = s.rangeMap.allocatedCount;
    s.Release({1});
    int32_t value;
    EXPECT_FALSE(KeyedMapView<BatchKeyRec>{s.batchMap}.Find(second.key, &value));
    EXPECT_FALSE(KeyedMapView<RangeKeyRec>{s.rangeMap}.Find(secondRange.key, &value));
    ExpectConsistent(s);
    // Then the first, now the only one.
    s.Release({0});
    EXPECT_EQ(s.batchList.length, 0);
    EXPECT_EQ(s.rangeList.length, 0);
    EXPECT_EQ(KeyedMapView<BatchKeyRec>{s.batchMap}.LiveEntries(), 0);
    EXPECT_EQ(KeyedMapView<RangeKeyRec>{s.rangeMap}.LiveEntries(), 0);
    EXPECT_EQ(s.batchMap.allocatedCount, batchEntries);
    EXPECT_EQ(s.rangeMap.allocatedCount, rangeEntries);
    EXPECT_EQ(FreeListZero(s.batchMap), 2);
    EXPECT_EQ(FreeListZero(s.rangeMap), 2);
    JobHost::Instance().Reset();
  }
}

// ---------------------------------------------------------------- bucketing and scatter

// Renderers over three ranges with several batches each, interleaved in the batch list.
void LayManyBatches(Scene& s) {
  s.materials = {{11, 0}, {12, 2}, {13, 8}};
  s.meshes = {{40, 2, {0, 0, 3}}, {41, 1, {0}}};
  for (int v = 0; v < 64; ++v) s.values.push_back(100 + v);
  for (int k = 0; k < 9; ++k) {
    RendererDef r;
    r.mesh = k % 2;
    r.materials = {k % 3, (k + 1) % 3};
    r.word4 = k % 3;
    // Renderers that follow one another fall on different ranges, so the batches of one range are
    // not adjacent in the list and bucketing has real reordering to do.
    r.firstInstance = 5 * k;
    // One to four instances, so the slices differ in length. The highest value read is values[40],
    // by the last renderer, within the 64 laid.
    r.instances = 1 + k % 4;
    s.renderers.push_back(r);
  }
  s.Process(false);
}

struct Bucketed {
  std::vector<int32_t> order;
  JobRecord record;
};

Bucketed Bucket(Scene& s) {
  Bucketed b;
  // -1 is no batch index, so a position the job leaves unwritten can be told apart.
  b.order.assign(s.batchList.length, -1);
  b.record.Set(0, &s.rangeMap).Set(16, s.rangePtr).Set(24, s.batchPtr).Set(32, b.order.data());
  b.record.Set(40, static_cast<uint32_t>(s.batchList.length));
  RenderingTest::Single(JobId::BucketDrawsByKeyJob, b.record.bytes);
  return b;
}

TEST_F(DrawBatchesTest, BucketingOrdersBatchesByRangeAndLaysOutTheirSlices) {
  for (const auto* variant : Variants()) {
    SCOPED_TRACE(variant->name);
    Use(*variant);
    Scene s;
    LayManyBatches(s);
    ASSERT_EQ(s.rangeList.length, 3);
    const Bucketed b = Bucket(s);
    int32_t first = 0;
    for (int32_t r = 0; r < s.rangeList.length; ++r) {
      const BatchRangeRec& range = s.Ranges()[r];
      // A range starts where the batches of all earlier ranges end: with counts 4, 3 and 5 the
      // starts would be 0, 4 and 7.
      EXPECT_EQ(range.firstBatch, first);
      // Collected in ascending order and compared as a sequence, so bucketing must keep the batch
      // list's order within each range.
      std::vector<int32_t> expected;
      for (int32_t i = 0; i < s.batchList.length; ++i)
        if (Fields(s.Batches()[i].key.range) == Fields(range.key)) expected.push_back(i);
      EXPECT_EQ(std::vector<int32_t>(b.order.begin() + first, b.order.begin() + first + range.batchCount), expected);
      first += range.batchCount;
    }
    int32_t entry = 0;
    for (int32_t i : b.order) {
      // The slices follow the bucketed order and not the list order, so the batches of one range
      // take up adjacent parts of the instance list. Together the slices cover as many entries as
      // there are records.
      EXPECT_EQ(s.Batches()[i].firstEntry, entry);
      entry += s.Batches()[i].instanceCount;
    }
    EXPECT_EQ(entry, s.recordList.length);
    // The counts are scratch of allocator 2, gone after the job.
    bool counted = false;
    for (const host::AllocationRecord& a : JobHost::Instance().Allocations())
      if (a.allocator == 2) {
        // One 4-byte count for each of the three ranges.
        EXPECT_EQ(a.size, 4 * 3);
        EXPECT_EQ(a.alignment, 4);
        EXPECT_EQ(a.flag, 0);
        counted = true;
      }
    EXPECT_TRUE(counted);
    EXPECT_EQ(JobHost::Instance().LiveBlocks(2), 0u);
    ExpectCleanAllocators();
    JobHost::Instance().Reset();
  }
}

// Each batch's slice of the instance list holds exactly the values of its records, whichever
// worker wrote them; a record whose key has no batch writes nothing and counts in no batch.
TEST_F(DrawBatchesTest, ScatterFillsEachBatchSliceUnderConcurrentWorkers) {
  constexpr int32_t kUntouched = -7;
  for (const auto* variant : Variants()) {
    Use(*variant);
    // A worker handed no range does not look at the record.
    host::RunOptions none;
    none.policy = host::RangePolicy::NoRanges;
    EXPECT_TRUE(Parallel(JobId::ScatterToBatchesJob, nullptr, 0, none).aborts.empty());
    Scene s;
    LayManyBatches(s);
    Bucket(s);
    std::vector<InstanceRec> records = s.RecordVector();
    for (size_t i = 0; i < records.size(); ++i) ScribblePadding(records[i].key, static_cast<uint32_t>(i));
    InstanceRec stray = records[0];
    stray.key.key0 = 999;  // no batch has this key
    stray.value = 5555;
    // Placed among the real records, so the job has to go on past a key it cannot find and still
    // scatter those after it.
    records.insert(records.begin() + 3, stray);
    ListRecord recordList{records.data(), static_cast<int32_t>(records.size()), static_cast<int32_t>(records.size()), 3, 0};
    for (const host::RangePolicy policy : {host::RangePolicy::OneRange, host::RangePolicy::RandomSplits}) {
      SCOPED_TRACE(::testing::Message() << variant->name << " policy " << static_cast<int>(policy));
      // Counters lie 16 ints, or 64 bytes, apart: batch i uses element 16 * i, and the 15 between
      // must stay 0.
      std::vector<int32_t> counters(16 * s.batchList.length, 0);
      // The 16 entries past the end are a guard. They would show a write beyond the last slice,
      // for instance from the stray record.
      std::vector<int32_t> instanceList(s.recordList.length + 16, kUntouched);
      JobRecord job;
      job.Set(0, &s.batchMap).Set(8, uint16_t{3}).Set(16, &recordList).Set(24, s.batchPtr);
      job.Set(32, counters.data()).Set(48, instanceList.data());
      host::RunOptions options;
      options.workers = 8;
      options.policy = policy;
      options.seed = 11;
      const host::RunResult run = Parallel(JobId::ScatterToBatchesJob, job.bytes, recordList.length, options);
      EXPECT_TRUE(run.aborts.empty());
      for (int32_t i = 0; i < s.batchList.length; ++i) {
        const DrawBatchRec& b = s.Batches()[i];
        EXPECT_EQ(counters[16 * i], b.instanceCount) << "batch " << i;
        // Workers may fill a slice in any order, so only its contents are compared, with repeated
        // values counted.
        std::multiset<int32_t> expected;
        for (const InstanceRec& r : records)
          if (Fields(r.key) == Fields(b.key)) expected.insert(r.value);
        EXPECT_EQ(Multiset(instanceList.data() + b.firstEntry, b.instanceCount), expected) << "batch " << i;
      }
      for (int32_t i = 0; i < s.batchList.length * 16; ++i)
        if (i % 16 != 0) {
          EXPECT_EQ(counters[i], 0);
        }
      for (size_t e = s.recordList.length; e < instanceList.size(); ++e) EXPECT_EQ(instanceList[e], kUntouched);
    }
    JobHost::Instance().Reset();
  }
}

// ---------------------------------------------------------------- keys without a batch or range

TEST_F(DrawBatchesTest, ReleaseOfARecordWithoutABatchOnlyMovesTheRecord) {
  for (const auto* variant : Variants()) {
    SCOPED_TRACE(variant->name);
    Use(*variant);
    Scene s;
    s.materials = {{11, 0}};
    s.meshes = {{40, 1, {0}}};
    RendererDef r;
    r.materials = {0};
    r.instances = 1;
    s.renderers = {r};
    s.values = {10, 11, 12};
    s.Process(false);
    r.firstInstance = 1, r.instances = 2, r.word4 = 8;  // a second batch on a second range
    s.renderers = {r};
    s.Process(false);
    ASSERT_EQ(s.batchList.length, 2);
    ASSERT_EQ(s.recordList.length, 3);
    // The key is altered only in the record, so the batch that counted it is still in the map but
    // can no longer be reached from it.
    s.Records()[1].key.key0 = 999;  // its batch is unknown
    s.Release({1});
    // The last record, 12, fills the hole even though no batch was found for the released one.
    EXPECT_EQ(s.RecordValues(), (std::vector<int32_t>{10, 12}));
    ASSERT_EQ(s.batchList.length, 2);
    EXPECT_EQ(s.Batches()[0].instanceCount, 1);  // not released in the unknown batch's place
    EXPECT_EQ(s.Batches()[1].instanceCount, 2);
    JobHost::Instance().Reset();
  }
}

TEST_F(DrawBatchesTest, ReleasingABatchWhoseRangeIsUnknownLeavesTheOtherRanges) {
  for (const auto* variant : Variants()) {
    SCOPED_TRACE(variant->name);
    Use(*variant);
    Scene s;
    LayTwoRanges(s);
    ASSERT_EQ(s.rangeList.length, 2);
    // The range map loses the second range's key (its stored key no longer matches).
    MapRecord& m = s.rangeMap;
    for (int32_t e = 0; e < m.allocatedCount; ++e) {
      auto* key = reinterpret_cast<RangeKeyRec*>(m.keys) + e;
      // The entry stays in the chain of the old hash but compares unequal to word4 5, so looking
      // up the second range fails while its record is still in the range list.
      if (key->word4 == 5) key->word4 = 6;
    }
    s.Release({1});
    EXPECT_EQ(s.batchList.length, 1);
    // The batch is gone, but its range could not be looked up and so stays in the list. The checks
    // below make sure that the first range was not counted down or removed in its place.
    ASSERT_EQ(s.rangeList.length, 2);
    EXPECT_EQ(s.Ranges()[0].batchCount, 1);
    int32_t value = -1;
    EXPECT_TRUE(KeyedMapView<RangeKeyRec>{s.rangeMap}.Find(s.Ranges()[0].key, &value));
    EXPECT_EQ(value, 0);
    // Bucketing skips a batch without a range.
    s.Batches()[0].key.range.word4 = 6;
    // A marker that must survive: a skipped batch gets no slice, just as its place in the order
    // array keeps the -1 from Bucket.
    s.Batches()[0].firstEntry = 41;
    const Bucketed bucketed = Bucket(s);
    EXPECT_EQ(bucketed.order, std::vector<int32_t>{-1});
    EXPECT_EQ(s.Batches()[0].firstEntry, 41);
    JobHost::Instance().Reset();
  }
}

}  // namespace
}  // namespace rendertest
