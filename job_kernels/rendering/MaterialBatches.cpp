// Newly registered renderers into draw batches: per renderer its materials' classes, whether it
// may be drawn indirectly, its range, and one batch per (submesh, material, mesh level), each
// gaining the renderer's instances, with one instance key record per instance and batch.
#include "job_kernels/rendering/DrawBatches.h"

namespace flare::FLARE_VARIANT {
namespace {

constexpr const char* kMoreMaterialsThanSubmeshes =
    "Material count in the shared material list is higher than sub mesh count for the mesh. Object may be "
    "corrupted.";
constexpr const char* kNullMaterial = "Material in the shared materials list is null. Object will be partially rendered.";

// The device type on which a renderer with a material of class bit 4 is never drawn indirectly.
constexpr int32_t kNoIndirectDevice = 16;

// A column of the player's renderer input: an array pointer at the offset.
template <typename T>
const T* Column(const void* input, int offset) {
  return ReadField<const T*>(input, offset);
}

// The value of an int32 key in a holder's map (HashInt32 buckets), 0 when absent.
int32_t ValueOf(const void* holder, int32_t key) {
  const auto* map = ReadField<const ConcurrentHashMap*>(holder, 0);
  const int32_t e = HashMapFind(map, key, BucketOf<KeyHash::Jenkins>(map, key));
  return e >= 0 ? map->values[e] : 0;
}

// Gets the range's index in the list, adding it on first sight. The new index is the list length
// read before the append, and the map then remembers it, so indices hold only as long as entries
// are neither removed nor reordered. Reading the length and appending are separate steps, so no
// other thread may change the list or map meanwhile.
int32_t FindOrAddRange(const MapHolder& holder, GrowableList* list, const RangeKey& key) {
  int32_t index;
  if (FindKey<RangeKeys>(holder.map, &key, &index)) return index;
  index = list->length;
  BatchRange* range = AppendRecord<BatchRange>(list);
  range->key = key;
  range->batchCount = 0;
  range->firstBatch = 0;
  SetOrAddKey<RangeKeys>(holder, &key, index);
  return index;
}

// Works like FindOrAddRange, but also copies the draw data from the submesh record. That happens
// only when the batch is created: a later renderer with an equal key gets the existing index and
// its submesh argument is not read.
int32_t FindOrAddBatch(const MapHolder& holder, GrowableList* list, const BatchKey& key, const uint8_t* submesh) {
  int32_t index;
  if (FindKey<BatchKeys>(holder.map, &key, &index)) return index;
  index = list->length;
  DrawBatch* batch = AppendRecord<DrawBatch>(list);
  batch->key = key;
  batch->instanceCount = 0;
  batch->firstEntry = 0;
  batch->topology = ReadField<uint32_t>(submesh, 24);
  batch->drawWord72 = ReadField<uint32_t>(submesh, 36);
  batch->drawWord76 = ReadField<uint32_t>(submesh, 28);
  batch->indexCount = ReadField<uint32_t>(submesh, 32);
  SetOrAddKey<BatchKeys>(holder, &key, index);
  return index;
}

}  // namespace

// Goes renderer by renderer in two passes over the material slots: the first settles whether
// indirect drawing is allowed, the second makes the batches. The order matters because that answer
// is part of the range key, which is copied into each batch key.
void ProcessRendererMaterialsJob(bool oneInstanceEach, void* values, void* renderers, void* meshMap, void* materialMap,
                                 void* classMap, void* rangeHolderRecord, void* ranges, void* batchHolderRecord,
                                 void* drawBatches, void* records) {
  const void* in = renderers;
  const int32_t* instanceValues = ReadField<const int32_t*>(values, 0);
  GrowableList* rangeList = *static_cast<GrowableList**>(ranges);
  GrowableList* batchList = *static_cast<GrowableList**>(drawBatches);
  GrowableList* recordList = *static_cast<GrowableList**>(records);
  const MapHolder rangeHolder = ReadHolder(rangeHolderRecord);
  const MapHolder batchHolder = ReadHolder(batchHolderRecord);
  // A nonzero value here means classes are read straight from the table by material index;
  // otherwise they are looked up by material key, and an unknown key gives class 0.
  const bool classesFromTable = ReadField<int32_t>(in, 472) != 0;
  const int32_t* slotMaterial = Column<int32_t>(in, 432);
  const int32_t* materialKey = Column<int32_t>(in, 448);
  const int32_t* materialClass = Column<int32_t>(in, 464);
  const uint8_t* submeshRecords = Column<uint8_t>(in, 416);

  const int32_t rendererCount = ReadField<int32_t>(in, 8);
  for (int32_t r = 0; r < rendererCount; ++r) {
    int32_t instances = 1;
    int32_t first = r;
    if (!oneInstanceEach) {
      instances = Column<int32_t>(in, 240)[r];
      // Skipped before a range or batch is touched, so below this point instances is at least 1;
      // the batch counting relies on that.
      if (instances < 1) continue;
      first = Column<int32_t>(in, 224)[r];
    }
    const int32_t m = Column<int32_t>(in, 160)[r];
    const int32_t meshValue = ValueOf(meshMap, Column<int32_t>(in, 352)[m]);
    const uint32_t d = Column<uint32_t>(in, 128)[r];
    const int32_t lightmap = Column<int32_t>(in, 112)[r];
    const uint32_t lightmapLow = static_cast<uint32_t>(lightmap) & 0xFFFFu;
    // Bits 8 and 4 exclude each other: 4 is considered only when the low half of the lightmap
    // value is 0xFFFE or 0xFFFF. With d = 0x81000, a lightmap of -1 gives 1 + 2 + 4 = 7, and a
    // lightmap of 3 gives 1 + 2 + 8 = 11.
    int32_t componentMask = 1 + ((d >> 19) & 1 ? 2 : 0);
    if (lightmapLow != 0xFFFE && lightmapLow != 0xFFFF) {
      componentMask += 8;
    } else if ((d & 0x7000) == 0x1000) {
      componentMask += 4;
    }
    const int32_t deviceType = GetGraphicsDeviceType();

    const int32_t submeshCount = Column<int16_t>(in, 384)[m];
    const int32_t levelCount = ReadField<int32_t>(Column<uint8_t>(in, 368) + 12 * static_cast<int64_t>(m), 0);
    // At least 1, so that a mesh with a level count of 0 still gets one pass of the level loop and
    // a usable stride between submeshes.
    const int32_t levels = levelCount > 1 ? levelCount : 1;
    const int32_t firstSubmesh = Column<int16_t>(in, 176)[r];
    const uint32_t firstSlot = Column<uint32_t>(in, 192)[r];
    const uint32_t firstRecord = Column<uint32_t>(in, 400)[m];
    const int32_t materialCount = Column<int16_t>(in, 208)[r];
    // Records of one submesh lie together, one per level. With firstRecord 10, firstSubmesh 1 and
    // 3 levels, k = 2 at level 1 is record 10 + 3 * 3 + 1 = 20, at byte 960.
    auto submesh = [&](int32_t k, int32_t level) {
      const int64_t number = static_cast<int64_t>(firstRecord) +
                             static_cast<int64_t>(firstSubmesh + k) * levels + level;
      return submeshRecords + 48 * number;
    };
    // Gives an index into the material columns, not the material's key.
    auto materialOf = [&](int32_t k) { return slotMaterial[firstSlot + static_cast<uint32_t>(k)]; };
    auto classOf = [&](int32_t material) {
      return classesFromTable ? materialClass[material] : ValueOf(classMap, materialKey[material]);
    };

    // Indirect drawing needs every slot's consent: class bit 4 asks the device, other materials
    // refuse quads.
    bool indirectOk = true;
    for (int32_t k = 0; k < materialCount; ++k) {
      if (k >= submeshCount) {
        RuntimeLogWarning(kMoreMaterialsThanSubmeshes);
        continue;
      }
      const int32_t cls = classOf(materialOf(k));
      // Level 0 stands for the whole submesh here; the other levels' topology is not consulted.
      const uint32_t topology = ReadField<uint32_t>(submesh(k, 0), 24);
      indirectOk = indirectOk && ((cls & 4) != 0 ? deviceType != kNoIndirectDevice : topology != 2);
    }

    RangeKey rangeKey;
    // Clears the gaps between fields too, so no stale stack bytes end up in the key.
    FillBytes(&rangeKey, 0, sizeof rangeKey);
    rangeKey.rangeByte0 = static_cast<uint8_t>(Column<int32_t>(in, 48)[r]);
    rangeKey.rangeWord4 = Column<uint32_t>(in, 64)[r];
    rangeKey.rangeWord8 = (d >> 15) & 3;
    rangeKey.rangeWord12 = (d >> 10) & 3;
    rangeKey.rangeByte16 = static_cast<uint8_t>((d >> 1) & 1);
    rangeKey.rangeWord20 = Column<uint32_t>(in, 144)[r];
    rangeKey.indirectAllowed = indirectOk ? 1 : 0;
    // Done before the batches, so a renderer whose slots are all skipped still has its range in
    // the list.
    const int32_t range = FindOrAddRange(rangeHolder, rangeList, rangeKey);

    for (int32_t k = 0; k < materialCount; ++k) {
      if (k >= submeshCount) {
        RuntimeLogWarning(kMoreMaterialsThanSubmeshes);
        continue;
      }
      const int32_t material = materialOf(k);
      if (materialKey[material] == 0) {
        RuntimeLogWarning(kNullMaterial);
        continue;
      }
      const uint32_t cls = static_cast<uint32_t>(classOf(material));
      BatchKey key;
      FillBytes(&key, 0, sizeof key);
      key.key0 = static_cast<uint32_t>(meshValue);
      key.key4 = static_cast<uint32_t>(firstSubmesh + k);
      key.key12 = static_cast<uint32_t>(ValueOf(materialMap, materialKey[material]));
      // Class bits 1, 2 and 8 move to flag bits 8, 2 and 16: class 11 gives 0x60 + 8 + 2 + 16 =
      // 0x7A. Class bit 4 is not carried over; it acts only through indirectAllowed.
      key.flags = 0x60u | (cls & 2) | ((cls & 1) << 3) | ((cls & 8) << 1);
      // With class bit 1 set, renderers that differ in this value get separate batches; otherwise
      // the 0 lets them share one.
      key.key20 = (cls & 1) != 0 ? static_cast<uint32_t>(Column<int32_t>(in, 0)[r]) : 0;
      key.lookupKey = componentMask;
      key.range = rangeKey;
      key.key56 = static_cast<uint32_t>(lightmap);
      for (int32_t level = 0; level < levels; ++level) {
        // -1 marks a mesh with fewer than two levels, keeping its key distinct from level 0 of a
        // mesh that has several.
        key.lodLevel = levelCount >= 2 ? level : -1;
        const int32_t b = FindOrAddBatch(batchHolder, batchList, key, submesh(k, level));
        DrawBatch& batch = Items<DrawBatch>(batchList)[b];
        // A count of 0 means the batch is new, so the range counts it once however many renderers
        // join later. The batch key contains the range key, so a batch belongs to one range only.
        if (batch.instanceCount == 0) ++Items<BatchRange>(rangeList)[range].batchCount;
        batch.instanceCount += instances;
        for (int32_t j = 0; j < instances; ++j) {
          // Each instance is recorded again for each slot and level: 3 instances with 2 slots and
          // 2 levels append 12 records and add 3 to each of 4 batches.
          InstanceKeyRecord* record = AppendRecord<InstanceKeyRecord>(recordList);
          record->key = key;
          record->value = instanceValues[first + j];
        }
      }
    }
  }
}

}  // namespace flare::FLARE_VARIANT
