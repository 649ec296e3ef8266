// Instance ids and renderer rows: random sequences of updates and frees against a model made of
// vectors and a multi-value map, and the lookups the player asks of the tables.
#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <random>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

// Runs the id jobs on tables laid out as raw records and compares the results with a simple model
// or with values worked out by hand. In the random test Host holds the memory the jobs see and
// Model repeats the same operations on vectors and deques; ExpectSame then compares them after
// each step, including free-list order, row order and chain order. Model must therefore release
// and take ids in the same order as the jobs, not just end with the same set. Host and HostTable
// keep pointers to their own members, so they have to stay where they were built.
class InstanceIdsTest : public RenderingTest {};

// Row arrays have a fixed size and are not grown by the test. Twelve keys with at most three
// instances each need 36 instance rows and 12 renderer rows at once, far below this limit.
constexpr int kRows = 512;

// ---------------------------------------------------------------- the player's records

struct PoolRecord {
  // The counter is reached by pointer, so the job's increments show up in HostPool.
  int32_t* counter;
  uint64_t unread;
  ListRecord* freeIds;
  // A fresh id is base + counter * step. Bases 0 and 1 with step 2 give one pool the even ids and
  // the other the odd ones.
  int32_t base, step;
};
static_assert(sizeof(PoolRecord) == 32);

// The free list starts with no memory at all, so the first id released makes the job allocate it
// under allocator index 5.
struct HostPool {
  int32_t counter = 0;
  ListRecord freeIds{nullptr, 0, 0, 5, 0};
  std::vector<int32_t> Free() const {
    const int32_t* items = static_cast<const int32_t*>(freeIds.items);
    return std::vector<int32_t>(items, items + freeIds.length);
  }
};

// A dense table's common head and its row arrays at the given offsets.
struct HostTable {
  JobRecord record;
  int32_t count = 0;
  ListRecord slotOfId{nullptr, 0, 0, 5, 0};
  // Filled with -9, which is no valid id, so a row the job failed to label stands out.
  std::vector<int32_t> idOfSlot = std::vector<int32_t>(kRows, -9);
  std::map<int, std::vector<uint8_t>> arrays;  // by offset
  // The record stores addresses inside this same object, so a copied or moved table would still
  // point at the old one.
  HostTable() { record.Set(0, &count).Set(16, &slotOfId).Set(24, idOfSlot.data()); }
  uint8_t* Array(int offset, size_t bytesPerRow) {
    auto& a = arrays[offset];
    // The 0xEE fill exposes any field a new row leaves unset, since the model expects zeros or -1
    // there. Assigning can move the storage, so the record gets its pointer only afterwards.
    a.assign(bytesPerRow * kRows + 64, 0xEE);
    record.Set(offset, a.data());
    return a.data();
  }
  std::vector<int32_t> Slots() const {
    const int32_t* items = static_cast<const int32_t*>(slotOfId.items);
    return std::vector<int32_t>(items, items + slotOfId.length);
  }
};

// The bytes of one row of every array but the head, and the bit of each bit array.
struct Row {
  // The id is kept apart from the bytes because it lives in the table's head and not in one of the
  // offset arrays.
  int32_t id;
  std::vector<uint8_t> bytes;
  bool operator==(const Row&) const = default;
};

// Field order sets the byte positions inside a Row, so changing a layout also shifts the constants
// and ranges used with it.
struct Layout {
  struct Field {
    int offset;
    int bytes;  // 0: a bit array
  };
  std::vector<Field> fields;
};
// An instance Row has 44 bytes: the renderer at 0, a bit at 4, 24 bytes from 5, a value at 29,
// three bits at 33 to 35 and 8 bytes from 36.
const Layout kInstanceLayout{{{40, 4}, {64, 0}, {88, 24}, {104, 4}, {128, 0}, {160, 0}, {192, 0}, {224, 8}}};
const Layout kRendererLayout{{{40, 4}, {56, 64}, {72, 4}, {88, 24}, {104, 2}, {120, 4}, {136, 12}, {152, 4}, {168, 4}}};

Row ReadRow(HostTable& t, const Layout& layout, int32_t row) {
  Row r{t.idOfSlot[row], {}};
  for (const auto& f : layout.fields) {
    const uint8_t* a = t.arrays[f.offset].data();
    if (f.bytes == 0) {
      // Row 70 is bit 6 of word 1. The bit is widened to a byte of its own, so rows compare as
      // plain bytes.
      r.bytes.push_back((reinterpret_cast<const uint64_t*>(a)[row >> 6] >> (row & 63)) & 1);
    } else {
      r.bytes.insert(r.bytes.end(), a + row * f.bytes, a + (row + 1) * f.bytes);
    }
  }
  return r;
}
void WriteRow(HostTable& t, const Layout& layout, int32_t row, const Row& r) {
  size_t at = 0;
  for (const auto& f : layout.fields) {
    uint8_t* a = t.arrays[f.offset].data();
    if (f.bytes == 0) {
      uint64_t& word = reinterpret_cast<uint64_t*>(a)[row >> 6];
      // Clears the row's bit before setting it. The source byte must be 0 or 1, as a larger one
      // would spill into the bits of later rows.
      word = (word & ~(uint64_t{1} << (row & 63))) | (uint64_t{r.bytes[at++]} << (row & 63));
    } else {
      std::memcpy(a + row * f.bytes, r.bytes.data() + at, f.bytes);
      at += f.bytes;
    }
  }
}
// Copies bytewise because packed positions such as 29 or 118 are not aligned for a 32-bit access.
void Put32(Row& r, size_t at, int32_t v) { std::memcpy(r.bytes.data() + at, &v, 4); }
int32_t Get32(const Row& r, size_t at) {
  int32_t v;
  std::memcpy(&v, r.bytes.data() + at, 4);
  return v;
}
// Byte positions of fields inside a Row.
constexpr size_t kRendererOfAt = 0;                      // instances: rendererOf
// Adds up to 118, leaving the count as the last four bytes of a 122-byte renderer row.
constexpr size_t kInstanceCountAt = 4 + 64 + 4 + 24 + 2 + 4 + 12 + 4;  // renderers: instanceCount

// A new row as the job initialises it.
Row NewInstanceRow(int32_t id, int32_t renderer) {
  Row r{id, std::vector<uint8_t>(4 + 1 + 24 + 4 + 3 + 8, 0)};
  Put32(r, kRendererOfAt, renderer);
  // Position 29, the only field besides the renderer that doesn't start at zero.
  Put32(r, 4 + 1 + 24, -1);  // value104
  return r;
}
Row NewRendererRow(int32_t id) {
  Row r{id, std::vector<uint8_t>(kInstanceCountAt + 4, 0)};
  // Position 98, just after the 2-byte field; all else in a new renderer row is zero.
  Put32(r, 4 + 64 + 4 + 24 + 2, -1);  // value120
  return r;
}

// ---------------------------------------------------------------- the model

struct ModelPool {
  int32_t base, step, counter = 0;
  std::vector<int32_t> free;
  // Freed ids are reused last in, first out, and the counter moves only when none is free. With
  // base 1 and step 2 the fresh ids run 1, 3, 5.
  int32_t Take() {
    if (!free.empty()) {
      const int32_t id = free.back();
      free.pop_back();
      return id;
    }
    return base + counter++ * step;
  }
};

struct ModelTable {
  std::vector<Row> rows;
  std::vector<int32_t> slots;  // id to row
  int32_t Slot(int32_t id) const { return slots.at(id); }
  void Add(const Row& r) {
    // Ids may arrive with gaps, as the two instance pools advance separately; the skipped ones are
    // marked -1, meaning no row.
    if (r.id >= static_cast<int32_t>(slots.size())) slots.resize(r.id + 1, -1);
    slots[r.id] = static_cast<int32_t>(rows.size());
    rows.push_back(r);
  }
  void Remove(int32_t id) {
    const int32_t a = slots[id];
    // The last row fills the hole, so the rows stay dense but change order.
    rows[a] = rows.back();
    slots[rows[a].id] = a;
    // Must come after the moved row's slot is set. When the removed row is itself the last, both
    // lines write the same slot and -1 has to win.
    slots[id] = -1;
    rows.pop_back();
  }
};

struct Model {
  ModelPool a{0, 2}, b{1, 2}, renderer{0, 1};
  ModelTable instances, renderers;
  // The front instance leads to the key's renderer, so an empty chain means the key has none.
  std::map<int32_t, std::deque<int32_t>> map;  // renderer key: its instances in chain order
  std::array<std::vector<uint8_t>, 4> bytes;
  int32_t byteCount = 0;

  // The low bit tells the pools apart because one hands out even ids and the other odd ones.
  ModelPool& PoolOf(int32_t id) { return (id & 1) ? b : a; }
  void ReleaseInstance(int32_t h) {
    // The row has to be looked up before Remove clears the slot; the byte arrays then fill the
    // same position from their own last element.
    const int32_t p = instances.Slot(h);
    instances.Remove(h);
    for (auto& array : bytes) array[p] = array[byteCount - 1];
    --byteCount;
    PoolOf(h).free.push_back(h);
  }
  // The field is not 4-byte aligned in its row: read and written bytewise.
  Row& RendererRow(int32_t renderer) { return renderers.rows[renderers.Slot(renderer)]; }
  int32_t InstanceCount(int32_t renderer) { return Get32(RendererRow(renderer), kInstanceCountAt); }
  void SetInstanceCount(int32_t renderer, int32_t n) { Put32(RendererRow(renderer), kInstanceCountAt, n); }
  void RemoveRenderer(int32_t g) {
    renderers.Remove(g);
    renderer.free.push_back(g);
  }
  // One renderer of an update: n instances for key, slots out[0 .. n) (-1 asks for a new one).
  void Update(int32_t key, int32_t n, bool poolB, int32_t* out) {
    std::deque<int32_t>& chain = map[key];
    int32_t g;
    // A new renderer is taken even when n is zero, and is given back further down. The key stays
    // empty, but the counter or the free list may have been touched, just as in the job.
    if (chain.empty()) {
      g = renderer.Take();
      renderers.Add(NewRendererRow(g));
    } else {
      g = Get32(instances.rows[instances.Slot(chain.front())], kRendererOfAt);
      // Shrinking keeps the first n of the chain and releases the rest from front to back. With
      // chain 4 2 0 and n = 1, ids 2 and 0 are freed in that order, so 0 is the next one reused.
      if (InstanceCount(g) - n > 0) {
        const size_t keep = static_cast<size_t>(std::max(n, 0));
        for (size_t i = keep; i < chain.size(); ++i) ReleaseInstance(chain[i]);
        chain.resize(keep);
      }
    }
    if (n <= 0) {
      RemoveRenderer(g);
      return;
    }
    SetInstanceCount(g, n);
    for (int32_t j = 0; j < n; ++j) {
      // Slots already holding an id are instances the caller keeps, so only the -1 slots take new
      // ones.
      if (out[j] != -1) continue;
      const int32_t h = (poolB ? b : a).Take();
      instances.Add(NewInstanceRow(h, g));
      ++byteCount;
      // New instances go to the front. Three fresh ids from the even pool fill the slots as 0, 2,
      // 4 and leave the chain as 4, 2, 0.
      chain.push_front(h);
      out[j] = h;
    }
  }
  void Free(int32_t key) {
    for (int32_t h : map[key]) {
      // The renderer must be read before ReleaseInstance takes the row away.
      const int32_t g = Get32(instances.rows[instances.Slot(h)], kRendererOfAt);
      // Each instance lowers the count by one, and the last one removes the renderer, before its
      // own row goes.
      if (InstanceCount(g) > 1) {
        SetInstanceCount(g, InstanceCount(g) - 1);
      } else {
        RemoveRenderer(g);
      }
      ReleaseInstance(h);
    }
    map[key].clear();
  }
};

// ---------------------------------------------------------------- the host side of one sequence

struct Host {
  HostPool pools[3];
  PoolRecord poolRecords[3];
  HostTable instances, renderers;
  TestMap rendererMap{4096, 64};
  // The byte arrays hang off a map of two entries whose values are 48-byte records.
  MapRecord arraysMap{};
  // Entry k has key k and is the head of bucket k, so a mask of 1 finds it without following a
  // chain.
  std::vector<int32_t> arrayKeys{0, 1}, arrayNext{-1, -1}, arrayBuckets{0, 1};
  std::vector<uint8_t> arrayValues = std::vector<uint8_t>(96, 0);
  std::array<std::vector<uint8_t>, 4> bytes;
  int32_t byteCount = 0;
  struct {
    MapRecord* map;
    uint64_t unread;
    int32_t* count;
  } byteArrays{&arraysMap, 0, &byteCount};
  struct {
    MapRecord* map;
    uint16_t index, version;
    uint32_t unread;
  } mapRef{&rendererMap.record, 4, 1, 0};

  explicit Host(Model& model) {
    // Must match the pools in Model, or the two sides would hand out different ids from the first
    // step.
    const int32_t bases[3][2] = {{0, 2}, {1, 2}, {0, 1}};
    for (int p = 0; p < 3; ++p) poolRecords[p] = {&pools[p].counter, 0, &pools[p].freeIds, bases[p][0], bases[p][1]};
    // Bit arrays get a byte per row, more than they need, so one sizing rule serves both kinds.
    for (const auto& f : kInstanceLayout.fields) instances.Array(f.offset, f.bytes == 0 ? 1 : f.bytes);
    for (const auto& f : kRendererLayout.fields) renderers.Array(f.offset, f.bytes);
    // Without this the 0xEE fill would be taken for flags and a list pointer, and releasing a
    // renderer could try to free it.
    std::fill(renderers.arrays[56].begin(), renderers.arrays[56].end(), 0);  // owner records own no list yet
    arraysMap.values = reinterpret_cast<int32_t*>(arrayValues.data());
    arraysMap.keys = arrayKeys.data();
    arraysMap.next = arrayNext.data();
    arraysMap.buckets = arrayBuckets.data();
    arraysMap.capacity = 2;
    arraysMap.bucketMask = 1;
    arraysMap.allocatedCount = 2;
    for (int i = 0; i < 4; ++i) {
      bytes[i].resize(kRows);
      // Neighbouring rows differ, so a byte moved from the wrong row shows up. The model gets the
      // same start, as neither side sets bytes for new rows.
      for (int p = 0; p < kRows; ++p) bytes[i][p] = static_cast<uint8_t>(p * 7 + i);
      model.bytes[i] = bytes[i];
      uint8_t* array = bytes[i].data();
      // The four array pointers land at 0, 24, 48 and 72: two records of 48 bytes with two
      // pointers each.
      std::memcpy(arrayValues.data() + 48 * (i / 2) + 24 * (i % 2), &array, 8);
    }
  }
};

void ExpectSame(Host& host, const Model& model) {
  const ModelPool* modelPools[3] = {&model.a, &model.b, &model.renderer};
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(host.pools[p].counter, modelPools[p]->counter) << "pool " << p;
    EXPECT_EQ(host.pools[p].Free(), modelPools[p]->free) << "pool " << p;
  }
  struct {
    HostTable& host;
    const ModelTable& model;
    const Layout& layout;
    const char* name;
  } tables[] = {{host.instances, model.instances, kInstanceLayout, "instances"},
                {host.renderers, model.renderers, kRendererLayout, "renderers"}};
  for (auto& t : tables) {
    SCOPED_TRACE(t.name);
    // Stops here on a mismatch, because the row loop below indexes the model by the host's count.
    ASSERT_EQ(t.host.count, static_cast<int32_t>(t.model.rows.size()));
    std::vector<int32_t> slots = t.host.Slots();
    std::vector<int32_t> want = t.model.slots;
    // One side's id table may be longer than the other. An id past the end has no row, so both are
    // padded with -1 before comparing.
    want.resize(std::max(want.size(), slots.size()), -1);
    slots.resize(want.size(), -1);
    EXPECT_EQ(slots, want);
    for (int32_t row = 0; row < t.host.count; ++row) ASSERT_EQ(ReadRow(t.host, t.layout, row), t.model.rows[row]) << row;
  }
  EXPECT_EQ(host.byteCount, model.byteCount);
  // Compares whole arrays, not just the first byteCount bytes, so a stray write past the live rows
  // fails too.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(host.bytes[i], model.bytes[i]) << "byte array " << i;
  const TestMap& map = host.rendererMap;
  for (const auto& [key, chain] : model.map) {
    // Several keys can share a bucket, so the chain is filtered by key. The order found must equal
    // the model's, since the next shrink depends on it.
    std::vector<int32_t> found;
    for (int32_t e : map.Walk(map.buckets[key & map.record.bucketMask]))
      if (map.keys[e] == key) found.push_back(map.values[e]);
    EXPECT_EQ(found, std::vector<int32_t>(chain.begin(), chain.end())) << "renderer key " << key;
  }
}

// The player changes the rows' own data between jobs, bytes [from, to) of each row (bit-array
// bytes as 0 or 1, the owner record's flags with no owned list); the model sees the same.
void Scribble(std::mt19937& random, HostTable& host, ModelTable& model, const Layout& layout, size_t from, size_t to,
              const std::vector<size_t>& bits, size_t zero) {
  for (size_t row = 0; row < model.rows.size(); ++row) {
    Row& r = model.rows[row];
    for (size_t i = from; i < to; ++i) r.bytes[i] = static_cast<uint8_t>(random());
    // Bit fields must be cut to 0 or 1 before WriteRow shifts them into their word.
    for (size_t i : bits) r.bytes[i] &= 1;
    // SIZE_MAX lies past any row and so means that no byte is to be cleared.
    if (zero < r.bytes.size()) r.bytes[zero] = 0;
    WriteRow(host, layout, static_cast<int32_t>(row), r);
  }
}

TEST_F(InstanceIdsTest, RandomUpdatesAndFreesMatchTheModel) {
  using UpdateFn = void (*)(bool, void*, void*, void*, void*, void*, void*, void*, void*, void*, void*);
  using FreeFn = void (*)(void*, void*, void*, void*, void*, void*);
  for (const flare::VariantTable* v : Variants()) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << v->name << " seed " << seed);
      Use(*v);
      std::mt19937 random(seed);
      Model model;
      Host host(model);
      for (int step = 0; step < 150; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        // Everything but an instance's renderer and a renderer's instance count is the player's.
        Scribble(random, host.instances, model.instances, kInstanceLayout, 4, 44, {4, 33, 34, 35}, SIZE_MAX);
        // The range stops before the instance count, which the jobs rely on. Byte 61 is the owner
        // record's flag byte, 4 + 57, and stays zero so that random bytes are never taken for a
        // list to free.
        Scribble(random, host.renderers, model.renderers, kRendererLayout, 0, kInstanceCountAt, {}, 4 + 57);

        std::vector<int32_t> keys;
        const int k = 1 + static_cast<int>(random() % 3);
        while (static_cast<int>(keys.size()) < k) {
          const int32_t key = static_cast<int32_t>(random() % 12);
          // Keys within one call are kept distinct; a repeated draw is simply tried again.
          if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
        }
        KeyList list{keys.data(), static_cast<int32_t>(keys.size())};
        if (random() % 4 == 0) {
          Body<FreeFn>(JobId::FreeRendererInstancesJob)(&list, host.poolRecords, host.instances.record.bytes,
                                                        &host.byteArrays, host.renderers.record.bytes,
                                                        &host.mapRef.map);
          for (int32_t key : keys) model.Free(key);
        } else {
          // When set, each count below is 1, which is what the job's first argument then tells it.
          const bool oneEach = random() % 3 == 0;
          std::vector<int32_t> flags(keys.size()), starts(keys.size()), counts(keys.size()), out;
          for (size_t i = 0; i < keys.size(); ++i) {
            // The model looks only at 0x80000, which selects the odd pool; the other bits vary so
            // that the job is seen to ignore them.
            flags[i] = (random() % 2) ? 0x80000 | 0x3 : 0x40000;
            counts[i] = oneEach ? 1 : static_cast<int32_t>(random() % 4);
            starts[i] = static_cast<int32_t>(out.size());
            // The player passes the instances it keeps in their slots, -1 in the others.
            const std::deque<int32_t>& chain = model.map[keys[i]];
            const int32_t c = chain.empty() ? 0 : model.InstanceCount(Get32(
                model.instances.rows[model.instances.Slot(chain.front())], kRendererOfAt));
            // Repeats the shrink rule of Update. With three instances and a new count of 2, the
            // first two in the chain are passed as kept.
            const size_t kept = c - counts[i] > 0 ? static_cast<size_t>(std::max(counts[i], 0)) : chain.size();
            std::vector<int32_t> slots(counts[i], -1);
            for (size_t j = 0; j < kept && j < slots.size(); ++j) slots[j] = chain[j];
            // Mixes kept ids with -1 slots, so the job can't count on the new ones coming last.
            std::shuffle(slots.begin(), slots.end(), random);
            out.insert(out.end(), slots.begin(), slots.end());
          }
          // Copied before the job runs, as the job overwrites the -1 slots that the model still
          // has to see.
          std::vector<int32_t> modelOut = out;
          int32_t *f = flags.data(), *s = starts.data(), *c = counts.data(), *o = out.data();
          Body<UpdateFn>(JobId::UpdateInstanceIdsJob)(oneEach, &list, &f, &s, &c, host.poolRecords,
                                                      host.instances.record.bytes, &host.byteArrays,
                                                      host.renderers.record.bytes, &o, &host.mapRef);
          for (size_t i = 0; i < keys.size(); ++i)
            model.Update(keys[i], counts[i], flags[i] & 0x80000, modelOut.data() + starts[i]);
          EXPECT_EQ(out, modelOut);
        }
        ExpectSame(host, model);
        // Later steps build on this state, so going on after a difference would only bury the
        // first failure.
        if (HasFailure()) return;
      }
      ExpectCleanAllocators();
    }
  }
}

using UpdateFn = void (*)(bool, void*, void*, void*, void*, void*, void*, void*, void*, void*, void*);

// One renderer's update through the job: n instances, all new.
void UpdateOne(Host& host, int32_t key, int32_t n) {
  // Keeps at least one element, so that a call with n = 0 still passes a real array.
  std::vector<int32_t> out(std::max(n, 1), -1);
  int32_t flags = 0, start = 0, count = n;
  int32_t *f = &flags, *s = &start, *c = &count, *o = out.data();
  KeyList list{&key, 1};
  RenderingTest::Body<UpdateFn>(JobId::UpdateInstanceIdsJob)(false, &list, &f, &s, &c, host.poolRecords,
                                                             host.instances.record.bytes, &host.byteArrays,
                                                             host.renderers.record.bytes, &o, &host.mapRef);
}

TEST_F(InstanceIdsTest, AReleasedRendererFreesTheListItOwnsAndLeavesItsKeep16Behind) {
  // The list is freed only with flag 1 and allocator index 5. Flag 0 leaves it alone, and so do
  // indices 0 and 1 even with the flag set.
  struct Case {
    uint8_t flags;
    uint16_t index, version;
    bool freed;
  } cases[] = {{1, 5, 1, true}, {0, 5, 1, false}, {1, 1, 0, false}, {1, 1, 1, false}, {1, 0, 0, false}};
  for (const flare::VariantTable* v : Variants()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << v->name << " flags " << int(c.flags) << " allocator " << c.index << "/" << c.version);
      Use(*v);
      Model model;
      Host host(model);
      // Fresh renderer ids 0 and 1 go to rows 0 and 1, so releasing key 3 makes row 1 move into
      // row 0.
      UpdateOne(host, 3, 1);
      UpdateOne(host, 4, 1);
      ASSERT_EQ(host.renderers.count, 2);
      uint8_t* owner = host.renderers.arrays[56].data();  // row 0: renderer of key 3
      void* items = HostBlock(64, c.index);
      const int32_t capacity = 16;
      const int16_t keep16 = 77;
      // Sets up an owned list by hand: pointer at 32, capacity at 44, allocator index and version
      // at 48 and 50, then the flag at 57 and a 16-bit value at 58.
      std::memcpy(owner + 32, &items, 8);
      std::memcpy(owner + 44, &capacity, 4);
      std::memcpy(owner + 48, &c.index, 2);
      std::memcpy(owner + 50, &c.version, 2);
      owner[57] = c.flags;
      std::memcpy(owner + 58, &keep16, 2);
      // Clears the same 16-bit field in row 1, so the 77 found there later can only have been put
      // there by the release.
      std::memset(owner + 64 + 58, 0, 2);
      // Counts earlier frees first, so that only those made by the release are judged.
      const auto before = JobHost::Instance().Frees().size();
      UpdateOne(host, 3, 0);
      const auto frees = JobHost::Instance().Frees();
      ASSERT_EQ(frees.size() - before, c.freed ? 1u : 0u);
      if (c.freed) {
        EXPECT_EQ(frees.back().pointer, items);
        EXPECT_EQ(frees.back().allocator, c.index);  // the index alone
      }
      EXPECT_EQ(host.renderers.count, 1);
      int16_t left;
      std::memcpy(&left, owner + 64 + 58, 2);  // row 1 moved into row 0 and was cleared
      EXPECT_EQ(left, keep16);
      EXPECT_EQ(host.pools[2].Free(), std::vector<int32_t>{0});
      ExpectCleanAllocators();
    }
  }
}

TEST_F(InstanceIdsTest, HandlesToRowIndices) {
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    const int32_t base[2] = {100, 200};
    const int32_t handles[] = {-1, 7, 6, 0, 1};
    int32_t out[5] = {};
    JobRecord r;
    r.Set(0, base).Set(16, handles).Set(32, out);
    ASSERT_TRUE(Parallel(JobId::InstanceHandleToIndexJob, r.bytes, 5, {2, host::RangePolicy::SmallRanges, 2}).aborts.empty());
    // The low bit picks the base and the remaining bits add the row: 7 gives 200 + 3 and 6 gives
    // 100 + 3. A handle of -1 passes through unchanged.
    EXPECT_EQ(std::vector<int32_t>(out, out + 5), (std::vector<int32_t>{-1, 203, 103, 100, 200}));
  }
}

// A records list of 76-byte items, each with an in-use byte at 0 and a count at 8.
struct Records76 {
  ListRecord list{nullptr, 0, 0, 6, 0};
  // Goes through list.items on each call, because growing the list can move the records.
  int32_t Count(int32_t i) const {
    int32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(list.items) + 76 * i + 8, 4);
    return v;
  }
  void Set(int32_t i, uint8_t inUse, int32_t count) {
    uint8_t* r = static_cast<uint8_t*>(list.items) + 76 * i;
    r[0] = inUse;
    std::memcpy(r + 8, &count, 4);
  }
};

TEST_F(InstanceIdsTest, IdsForKeysComeFromTheFreeListThenTheEndAndGoBackOnRemoval) {
  using GetFn = int32_t (*)(void*, void*, void*, void*, void*, void*);
  using RemoveFn = int32_t (*)(void*, void*, void*, void*);
  for (const flare::VariantTable* v : Variants()) {
    SCOPED_TRACE(v->name);
    Use(*v);
    TestMap map(0, 1);
    map.record = MapRecord{};
    for (auto& line : map.record.lines) line.head = -1;
    struct {
      MapRecord* map;
      uint16_t index, version;
      uint32_t unread;
    } mapRef{&map.record, 4, 0, 0};
    Records76 r76;
    ListRecord r96{nullptr, 0, 0, 6, 0};
    ListRecord* p76 = &r76.list;
    ListRecord* p96 = &r96;
    // Room for sixteen ids is set up beforehand, so the test can write freed ids straight into the
    // list.
    ListRecord freeIds{HostBlock(64, 5), 0, 16, 5, 0};
    ListRecord* pFree = &freeIds;
    MapRecord* pMap = &map.record;

    // An empty map: nothing to remove.
    int32_t none[] = {5};
    KeyList noneList{none, 1};
    EXPECT_EQ(Body<RemoveFn>(JobId::RemoveFromMultiHashMapJob)(&noneList, &p76, &pMap, &pFree), 0);

    int32_t keys[] = {50, 60, 70};
    int32_t out[3] = {};
    int32_t* pOut = out;
    KeyList list{keys, 3};
    // New keys have no count to add, so the sum is 0, and with nothing on the free list their ids
    // come from the end of the records.
    EXPECT_EQ(Body<GetFn>(JobId::GetOrAllocateIdsJob)(&list, &p76, &p96, &mapRef, &pFree, &pOut), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(r76.list.length, 3);
    EXPECT_EQ(r76.list.capacity, 4);  // the next power of two, no minimum
    EXPECT_EQ(r96.length, 3);
    EXPECT_EQ(r96.capacity, 4);
    // Gives ids 0, 1 and 2 the counts 10, 20 and 30, so a returned sum shows which records were
    // added.
    for (int32_t i = 0; i < 3; ++i) r76.Set(i, 1, 10 * (i + 1));

    // Known keys add their records' counts; new ones take freed ids from the end of the list.
    static_cast<int32_t*>(freeIds.items)[0] = 9;
    // Ids are taken from the end: key 80 gets 1, key 90 gets 9, and key 95 finds the list empty
    // and gets 3.
    static_cast<int32_t*>(freeIds.items)[1] = 1;
    freeIds.length = 2;
    int32_t again[] = {60, 80, 70, 90, 95};
    int32_t out2[5] = {};
    pOut = out2;
    KeyList list2{again, 5};
    EXPECT_EQ(Body<GetFn>(JobId::GetOrAllocateIdsJob)(&list2, &p76, &p96, &mapRef, &pFree, &pOut), 20 + 30);
    // Id 1 appears twice because the test put it on the free list while key 60 still holds it.
    EXPECT_EQ(std::vector<int32_t>(out2, out2 + 5), (std::vector<int32_t>{1, 1, 2, 9, 3}));
    EXPECT_EQ(freeIds.length, 0);
    // Only id 3 was appended; an id from the free list adds no record.
    EXPECT_EQ(r76.list.length, 4);

    // Removal: the first entry of each known key goes, its id is freed and its record let go.
    int32_t gone[] = {70, 12345, 50};
    KeyList goneList{gone, 3};
    // Key 70 has id 2 with count 30 and key 50 has id 0 with count 10. The unknown key 12345 adds
    // nothing and frees nothing.
    EXPECT_EQ(Body<RemoveFn>(JobId::RemoveFromMultiHashMapJob)(&goneList, &p76, &pMap, &pFree), 30 + 10);
    EXPECT_EQ(std::vector<int32_t>(static_cast<int32_t*>(freeIds.items), static_cast<int32_t*>(freeIds.items) + 2),
              (std::vector<int32_t>{2, 0}));
    EXPECT_EQ(static_cast<uint8_t*>(r76.list.items)[76 * 2], 0);
    // Id 1 was not removed, so its in-use byte must survive.
    EXPECT_EQ(static_cast<uint8_t*>(r76.list.items)[76 * 1], 1);
    EXPECT_EQ(map.record.lines[0].head >= 0, true);  // the entries went to free list 0
    ExpectCleanAllocators();
  }
}

TEST_F(InstanceIdsTest, ChangedIdsAreTheNewOnesAndThoseWhoseLowThreeBitsChanged) {
  using CollectFn = void (*)(void*, void*, void*, void*);
  for (const flare::VariantTable* v : Variants()) {
    SCOPED_TRACE(v->name);
    Use(*v);
    TestMap map(16, 8);
    // Against the new values below, the low three bits go 0 to 0 for id 1, 3 to 4 for id 2 and 5
    // to 5 for id 3, so only id 2 counts as changed.
    map.Put(1, 0x10, false);
    map.Put(2, 0x13, false);
    map.Put(3, 0x05, false);
    int32_t ids[] = {1, 2, 3, 4};
    int32_t values[] = {0x18, 0x14, 0x05, 0};  // above bit 2 only; low bits; none; not in the map
    int32_t* pValues = values;
    MapRecord* pMap = &map.record;
    SetRecord set{};
    set.log2MinGrowth = 3;
    // Zero would point at entry 0 as a free one, so an empty free chain needs -1.
    set.firstFree = -1;
    set.allocator = 0x20004;
    SetRecord* pSet = &set;
    KeyList list{ids, 4};
    Body<CollectFn>(JobId::CollectChangedIdsJob)(&list, &pValues, &pMap, &pSet);
    // The least growth of 2^3 entries applies though just two ids are added, and there are twice
    // as many buckets.
    EXPECT_EQ(set.capacity, 8);
    EXPECT_EQ(set.bucketCapacity, 16);
    EXPECT_EQ(set.count, 2);
    std::set<int32_t> changed;
    for (int32_t b = 0; b < set.bucketCapacity; ++b)
      for (int32_t e = set.buckets[b]; e >= 0 && e < set.capacity; e = set.next[e]) {
        EXPECT_EQ(Jenkins(set.keys[e]) & 15u, static_cast<uint32_t>(b));
        changed.insert(set.keys[e]);
      }
    EXPECT_EQ(changed, (std::set<int32_t>{2, 4}));
    const auto allocations = JobHost::Instance().Allocations();
    ASSERT_EQ(allocations.size(), 1u);
    // Eight entries take 8 bytes each for key and next, and sixteen buckets take 4 each: 128 bytes
    // in one block.
    EXPECT_EQ(allocations[0].size, 8 * 8 + 16 * 4);
    EXPECT_EQ(allocations[0].allocator, 0x20004);
  }
}

TEST_F(InstanceIdsTest, RenderersWithAQueriedIdAreListedOnce) {
  using FindFn = void (*)(void*, void*, void*, void*);
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    std::vector<uint8_t> records(64 * 4, 0);
    // Lays out a record with its ids inside it: ids from 4, a 1 at 56 and the count at 60. More
    // than 13 ids would run into byte 56.
    auto inlineIds = [&](int r, std::vector<int32_t> ids) {
      // An empty vector may have a null data pointer, which memcpy must not be given.
      if (!ids.empty()) std::memcpy(records.data() + 64 * r + 4, ids.data(), 4 * ids.size());
      records[64 * r + 56] = 1;
      const int32_t n = static_cast<int32_t>(ids.size());
      std::memcpy(records.data() + 64 * r + 60, &n, 4);
    };
    int32_t heldIds[] = {8, 9, 8};
    inlineIds(0, {1, 2, 3});
    inlineIds(1, {4, 5});
    int32_t* held = heldIds;  // record 2 points at its ids
    // Byte 56 stays 0 in this record, which is how the job knows to follow the pointer at 32.
    std::memcpy(records.data() + 64 * 2 + 32, &held, 8);
    const int32_t three = 3;
    std::memcpy(records.data() + 64 * 2 + 60, &three, 4);
    inlineIds(3, {});  // no ids: never listed
    struct {
      uint8_t* records;
      uint32_t count, unread;
    } renderers{records.data(), 4, 0};
    int32_t values[] = {100, 101, 102, 103};
    int32_t* pValues = values;
    ListRecord out{nullptr, 0, 0, 5, 0};
    ListRecord* pOut = &out;
    // Id 8 occurs twice in record 2 and id 3 once in record 0, while 77 matches none. Results come
    // in record order, so 100 precedes 102 although 8 is asked for first.
    int32_t query[] = {8, 3, 77};
    KeyList q{query, 3};
    Body<FindFn>(JobId::FindRenderersByIdsJob)(&q, &renderers, &pValues, &pOut);
    ASSERT_EQ(out.length, 2);
    EXPECT_EQ(static_cast<int32_t*>(out.items)[0], 100);
    EXPECT_EQ(static_cast<int32_t*>(out.items)[1], 102);
    KeyList empty{query, 0};
    Body<FindFn>(JobId::FindRenderersByIdsJob)(&empty, &renderers, &pValues, &pOut);
    // An empty query adds nothing and also leaves the earlier results in the list.
    EXPECT_EQ(out.length, 2);
  }
}

}  // namespace
}  // namespace rendertest
