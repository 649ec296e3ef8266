// LOD group tables and culling records, their distance refresh, the cross-fade steps and the light
// probe batches: against formulas written here, in both variants, over any split of the work
// among 8 workers.
#include <mutex>
#include <random>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

struct GroupRecord {
  uint8_t valid, unused[3];
  int32_t lodCount, crossFadeRendererCount;
  float transitionHeight[8], transitionWidth[8];
  bool operator==(const GroupRecord&) const = default;
};
struct CullingRecord {
  float center[3];
  int32_t lodCount;
  float squaredLevelEnd[8], fadeWidth[8], size;
  uint8_t perLevelFade[8], forcedLevelMask, unused[3];
  bool operator==(const CullingRecord&) const = default;
};
static_assert(sizeof(GroupRecord) == 76 && sizeof(CullingRecord) == 96);

host::RunOptions Split8(uint32_t seed) {
  host::RunOptions o;
  o.workers = 8;
  o.policy = host::RangePolicy::RandomSplits;
  o.seed = seed;
  return o;
}

float FadeWidthOf(float size, float h, float previous, float w) {
  const float v = size / h - size / ((previous - h) * w + h);
  return std::isnan(v) || v < 0 ? 0.0f : v;
}

// Updates as the player hands them over, with the records they land in (one guard record at the
// end that no update names).
struct GroupUpdates {
  std::vector<int32_t> groupIndex, firstLevel, lodCount, fadeMode;
  std::vector<float> reference, size;
  std::vector<int16_t> rendererCount, levelKind;
  std::vector<uint8_t> modeFlags, forcedMask;
  std::vector<float> heights, widths;
  bool crossFadeSupported = true;
  std::vector<GroupRecord> records;
  std::vector<CullingRecord> culling;
  int32_t total = 0;

  void Add(int32_t n, int32_t mode, float S, std::vector<float> h, std::vector<float> w, int16_t lastKind = 0,
           uint8_t flags = 0, int16_t renderers = 3) {
    groupIndex.push_back(static_cast<int32_t>(groupIndex.size()));
    firstLevel.push_back(static_cast<int32_t>(heights.size()));
    lodCount.push_back(n), fadeMode.push_back(mode), size.push_back(S);
    for (float c : {1.5f * S, -2.0f, 0.25f}) reference.push_back(c);
    rendererCount.push_back(renderers), modeFlags.push_back(flags), forcedMask.push_back(static_cast<uint8_t>(n));
    for (int32_t k = 0; k < n; ++k) {
      heights.push_back(h[k]), widths.push_back(w[k]);
      levelKind.push_back(k == n - 1 ? lastKind : 0);
    }
  }
  JobRecord Lay() {
    records.assign(groupIndex.size() + 1, GroupRecord{});
    culling.assign(groupIndex.size() + 1, CullingRecord{});
    std::memset(&records.back(), 0x77, sizeof(GroupRecord));
    std::memset(&culling.back(), 0x77, sizeof(CullingRecord));
    total = 0;
    JobRecord r;
    r.Set(0, groupIndex.data()).Set(32, firstLevel.data()).Set(48, lodCount.data()).Set(64, fadeMode.data());
    r.Set(80, reference.data()).Set(96, size.data()).Set(112, rendererCount.data()).Set(128, modeFlags.data());
    r.Set(144, forcedMask.data()).Set(176, levelKind.data()).Set(192, heights.data()).Set(208, widths.data());
    r.Set<uint8_t>(224, crossFadeSupported).Set(232, records.data()).Set(248, culling.data()).Set(264, &total);
    return r;
  }
};

class LodJobsTest : public RenderingTest {};

TEST_F(LodJobsTest, GroupTablesAndCullingRecords) {
  const float nan = std::nanf("");
  for (const auto* variant : Variants()) {
    Use(*variant);
    GroupUpdates u;
    u.Add(1, 1, 4, {0.5f}, {0.2f});                                       // 0: one level, h_prev = 1
    u.Add(3, 2, 10, {0.6f, 0.3f, 0.1f}, {0.1f, 0.2f, 0.3f}, 1, 1);       // 1: mode 2 with the flag
    u.Add(3, 2, 10, {0.6f, 0.3f, 0.1f}, {0.1f, 0.2f, 0.3f}, 1, 0);       // 2: mode 2 without it
    u.Add(2, 1, 2, {0.5f, 0.25f}, {-0.5f, nan});                         // 3: negative and NaN widths
    u.Add(2, 0, 2, {0.5f, 0.25f}, {0.5f, 0.5f});                         // 4: no fade
    std::vector<float> twelve(12);
    for (int k = 0; k < 12; ++k) twelve[k] = 1.0f / (k + 2);
    u.Add(12, 1, 3, twelve, twelve);                                      // 5: more levels than the tables hold
    JobRecord r = u.Lay();
    Parallel(JobId::LodGroupDataJob, r.bytes, static_cast<int32_t>(u.groupIndex.size()), Split8(3));

    EXPECT_EQ(u.total, 3 * 5);  // every update but the one without fade
    const auto& c = u.culling;
    EXPECT_FLOAT_EQ(c[0].fadeWidth[0], FadeWidthOf(4, 0.5f, 1.0f, 0.2f));
    EXPECT_EQ(c[0].squaredLevelEnd[0], 64.0f);
    EXPECT_EQ(u.records[0].transitionWidth[0], 0.2f);
    const uint8_t withFlag[3] = {1, 0, 0}, withoutFlag[3] = {1, 1, 0};
    EXPECT_EQ(0, std::memcmp(c[1].perLevelFade, withFlag, 3));
    EXPECT_EQ(0, std::memcmp(c[2].perLevelFade, withoutFlag, 3));
    // A level with its own fade scheme has no fade width; the others do.
    EXPECT_EQ(c[1].fadeWidth[0], 0.0f);
    EXPECT_EQ(u.records[1].transitionWidth[0], 0.0f);
    EXPECT_FLOAT_EQ(c[1].fadeWidth[1], FadeWidthOf(10, 0.3f, 0.6f, 0.2f));
    EXPECT_EQ(c[3].fadeWidth[0], 0.0f);
    EXPECT_EQ(c[3].fadeWidth[1], 0.0f);
    EXPECT_EQ(u.records[4].crossFadeRendererCount, 0);
    EXPECT_EQ(c[4].fadeWidth[0], 0.0f);
    EXPECT_EQ(u.records[4].transitionWidth[1], 0.0f);
    // Twelve levels: stored as given, eight walked, the next record untouched.
    EXPECT_EQ(u.records[5].lodCount, 12);
    EXPECT_EQ(c[5].lodCount, 12);
    EXPECT_EQ(u.records[5].transitionHeight[7], twelve[7]);
    EXPECT_FLOAT_EQ(c[5].fadeWidth[7], FadeWidthOf(3, twelve[7], twelve[6], twelve[7]));
    GroupRecord guard;
    std::memset(&guard, 0x77, sizeof guard);
    EXPECT_TRUE(u.records[6] == guard);
    CullingRecord cullingGuard;
    std::memset(&cullingGuard, 0x77, sizeof cullingGuard);
    EXPECT_TRUE(c[6] == cullingGuard);
    for (int g = 0; g < 6; ++g) {
      EXPECT_EQ(u.records[g].valid, 1);
      EXPECT_EQ(c[g].forcedLevelMask, u.forcedMask[g]);
      EXPECT_EQ(c[g].center[0], 1.5f * u.size[g]);
      EXPECT_EQ(c[g].size, u.size[g]);
    }
  }
}

TEST_F(LodJobsTest, DistanceRefreshFollowsTheMapAndKeepsAbsentGroups) {
  for (const auto* variant : Variants()) {
    Use(*variant);
    GroupUpdates u;
    u.Add(3, 2, 10, {0.6f, 0.3f, 0.1f}, {0.1f, 0.2f, 0.3f}, 1, 1);
    u.Add(2, 1, 2, {0.5f, 0.25f}, {0.4f, 0.3f});
    JobRecord data = u.Lay();
    Parallel(JobId::LodGroupDataJob, data.bytes, 2);
    const std::vector<CullingRecord> before = u.culling;

    TestMap map(16, 16);
    map.Put(70, 1, true);
    map.Put(90, 0, true);
    std::vector<uint32_t> ids = {90, 55, 70};
    std::vector<float> reference = {1, 2, 3, 9, 9, 9, 4, 5, 6};
    std::vector<float> sizes = {20, 99, 6};
    JobRecord r;
    r.Set(0, &map.record).Set(16, ids.data()).Set(32, reference.data()).Set(48, sizes.data());
    r.Set<uint8_t>(65, 1).Set(72, u.records.data()).Set(80, u.culling.data());
    Parallel(JobId::LodGroupDistanceJob, r.bytes, 3, Split8(5));

    const CullingRecord& g0 = u.culling[0];
    EXPECT_EQ(g0.size, 20.0f);
    EXPECT_EQ(g0.center[2], 3.0f);
    EXPECT_EQ(g0.squaredLevelEnd[1], (20 / 0.3f) * (20 / 0.3f));
    EXPECT_EQ(g0.fadeWidth[0], 0.0f);  // its own fade scheme
    EXPECT_FLOAT_EQ(g0.fadeWidth[1], FadeWidthOf(20, 0.3f, 0.6f, 0.2f));
    const CullingRecord& g1 = u.culling[1];
    EXPECT_EQ(g1.size, 6.0f);
    EXPECT_FLOAT_EQ(g1.fadeWidth[0], FadeWidthOf(6, 0.5f, 1.0f, 0.4f));
    EXPECT_EQ(0, std::memcmp(g1.perLevelFade, before[1].perLevelFade, 8));
    // No update reached the guard record; the absent id changed nothing.
    EXPECT_TRUE(u.culling[2] == before[2]);
  }
}

TEST_F(LodJobsTest, CrossFadeSteps) {
  struct Case {
    float deltaTime;
    std::vector<std::pair<uint8_t, uint8_t>> values;  // before, after
  } cases[] = {
      {0.333f * 6.5f / 127, {{120, 126}, {121, 255}, {250, 255}, {248, 254}, {255, 255}, {0, 6}, {127, 255}, {128, 134}}},
      {0.0f, {{0, 0}, {126, 126}, {127, 255}, {254, 254}}},
      // 300 steps wrap to 44.
      {0.333f * 300.5f / 127, {{10, 54}, {100, 255}, {130, 174}}},
  };
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (const Case& c : cases) {
      // Every value, with the table's own at the front.
      std::vector<uint8_t> values;
      for (const auto& [from, to] : c.values) values.push_back(from);
      for (int v = 0; v < 256; ++v) values.push_back(static_cast<uint8_t>(v));
      const uint8_t s = static_cast<uint8_t>(static_cast<int32_t>(c.deltaTime / 0.333f * 127.0f) & 0xFF);
      std::vector<uint8_t> expected;
      for (uint8_t v : values) {
        const uint8_t n = static_cast<uint8_t>(v + s);
        expected.push_back(v == 255 ? 255 : (((n + 1) & 0x80) != (v & 0x80) ? 255 : n));
      }
      JobRecord r;
      r.Set(0, c.deltaTime).Set(8, values.data());
      Parallel(JobId::LodCrossFadeJob, r.bytes, static_cast<int32_t>(values.size()), Split8(11));
      for (size_t k = 0; k < c.values.size(); ++k) EXPECT_EQ(values[k], c.values[k].second) << "from " << int(c.values[k].first);
      EXPECT_EQ(values, expected) << variant->name;
    }
  }
}

TEST_F(LodJobsTest, LightProbesInBatchesOfEight) {
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (int32_t count : {13, 8, 1, 100}) {
      SCOPED_TRACE(count);
      std::vector<float> positions(3 * count);
      std::vector<int32_t> tetrahedra(count);
      std::vector<uint8_t> probes(108 * count), occlusion(16 * count);
      struct Call {
        int64_t first;
        int32_t n;
      };
      std::mutex lock;
      std::vector<Call> calls;
      const uint64_t query = 0x1122334455667788ull;
      JobHost::Instance().lightProbes = [&](uint64_t q, const void* p, int32_t* t, void* sh, void* occ, int32_t n) {
        const int64_t first = static_cast<const float*>(p) - positions.data();
        EXPECT_EQ(q, query);
        EXPECT_EQ(first % 3, 0);
        EXPECT_EQ(t - tetrahedra.data(), first / 3);
        EXPECT_EQ(static_cast<uint8_t*>(sh) - probes.data(), 108 * (first / 3));
        EXPECT_EQ(static_cast<uint8_t*>(occ) - occlusion.data(), 16 * (first / 3));
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back({first / 3, n});
      };
      JobRecord r;
      r.Set(0, count).Set(8, query).Set(24, positions.data()).Set(40, tetrahedra.data());
      r.Set(56, probes.data()).Set(72, occlusion.data());
      Parallel(JobId::LightProbeUpdateJob, r.bytes, (count + 7) / 8, Split8(static_cast<uint32_t>(count)));
      std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.first < b.first; });
      ASSERT_EQ(calls.size(), static_cast<size_t>((count + 7) / 8));
      for (size_t b = 0; b < calls.size(); ++b) {
        EXPECT_EQ(calls[b].first, static_cast<int64_t>(8 * b));
        EXPECT_EQ(calls[b].n, std::min<int32_t>(8, count - 8 * static_cast<int32_t>(b)));
      }
    }
  }
}

}  // namespace
}  // namespace rendertest
