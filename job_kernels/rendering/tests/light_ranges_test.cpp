// Light and probe-box depth ranges and tile ranges against sampling oracles: every sampled point
// of a light's volume (sphere, or cone with its spherical cap) or of a box, in front of the near
// plane, must lie inside the item's depth range, its row range and the span of its tile row.
#include <cmath>
#include <random>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

constexpr uint32_t kEmpty = 0x80007fffu;
constexpr int kCols = 24, kRows = 14;
constexpr int kWordsPerItem = 1 + kRows + 3;  // a little more than needed: the tail stays empty
constexpr float kNear = 0.5f;

struct P3 {
  float x, y, z;
};
P3 operator+(P3 a, P3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
P3 operator-(P3 a, P3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
P3 operator*(P3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float Dot(P3 a, P3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
P3 Unit(P3 a) { return a * (1.0f / std::sqrt(Dot(a, a))); }

struct Light {
  int32_t kind;
  P3 position, direction;
  float range, angle;
};
struct Box {
  P3 centre, extents;
  float q[4];  // the rotation the host's matrix query answers for this box
};

// A world-to-view matrix (column order): rotation about y by yaw, then about x by pitch, then a
// translation.
struct View {
  float m[16];
  P3 Apply(P3 p) const {
    return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
            m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
  }
};
View MakeView(float yaw, float pitch, P3 t) {
  const float cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
  // R = Rx(pitch) * Ry(yaw); rows of R.
  const float r[3][3] = {{cy, 0, sy}, {sp * sy, cp, -sp * cy}, {-cp * sy, sp, cp * cy}};
  View v{};
  for (int c = 0; c < 3; ++c)
    for (int rr = 0; rr < 3; ++rr) v.m[4 * c + rr] = r[rr][c];
  v.m[12] = t.x;
  v.m[13] = t.y;
  v.m[14] = t.z;
  v.m[15] = 1;
  return v;
}

std::vector<uint8_t> LightBytes(const std::vector<Light>& lights) {
  std::vector<uint8_t> b(128 * lights.size() + 128, 0xAB);
  for (size_t i = 0; i < lights.size(); ++i) {
    uint8_t* p = b.data() + 128 * i;
    std::memcpy(p, &lights[i].kind, 4);
    std::memcpy(p + 68, &lights[i].direction, 12);
    std::memcpy(p + 84, &lights[i].position, 12);
    std::memcpy(p + 100, &lights[i].range, 4);
    std::memcpy(p + 104, &lights[i].angle, 4);
  }
  return b;
}
std::vector<uint8_t> BoxBytes(const std::vector<Box>& boxes) {
  std::vector<uint8_t> b(136 * boxes.size() + 136, 0xAB);
  for (size_t i = 0; i < boxes.size(); ++i) {
    uint8_t* p = b.data() + 136 * i;
    std::memcpy(p, &boxes[i].centre, 12);
    std::memcpy(p + 12, &boxes[i].extents, 12);
    std::memcpy(p + 24, boxes[i].q, 16);  // the fake rotation query reads it back
  }
  return b;
}

P3 RotateQ(const float* q, P3 v) {
  const P3 u{q[0], q[1], q[2]};
  auto cross = [](P3 a, P3 b) { return P3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; };
  const P3 t = cross(u, v) * 2.0f;
  return v + t * q[3] + cross(u, t);
}

struct Scene {
  std::vector<Light> lights;
  std::vector<Box> boxes;
  View views[2];
  bool ortho = false;
  float orthoHalf = 6.0f;  // orthographic: x and y from -orthoHalf to +orthoHalf
  bool rotateBoxes = true;
  int Items() const { return static_cast<int>(lights.size() + boxes.size()); }
};

// Projected screen coordinate of a view-space point (view z negative in front).
void Project(const Scene& s, P3 v, float* qx, float* qy) {
  const float depth = -v.z;
  if (s.ortho) {
    *qx = v.x;
    *qy = v.y;
  } else {
    *qx = v.x / depth;
    *qy = v.y / depth;
  }
}
float ProjScale(const Scene& s) { return s.ortho ? 0.5f / s.orthoHalf : 0.5f; }

struct TileRangesRun {
  std::vector<uint32_t> words;
  JobRecord record;
  std::vector<uint8_t> lights, boxes;
};

void FillRecord(const Scene& s, TileRangesRun& run) {
  run.lights = LightBytes(s.lights);
  run.boxes = BoxBytes(s.boxes);
  run.words.assign(static_cast<size_t>(2 * s.Items() * kWordsPerItem), 0x12345678u);
  JobRecord& r = run.record;
  r.Set(0, run.lights.data()).Set(8, static_cast<int32_t>(s.lights.size())).Set(16, run.boxes.data());
  r.Set<uint8_t>(32, s.rotateBoxes).Set(40, run.words.data()).Set(56, s.Items()).Set(60, kWordsPerItem);
  std::memcpy(r.bytes + 64, s.views[0].m, 64);
  std::memcpy(r.bytes + 128, s.views[1].m, 64);
  r.Set(192, float(kCols)).Set(196, float(kRows)).Set(200, 1.0f / kCols).Set(204, 1.0f / kRows);
  const float sc = ProjScale(s);
  // Row boundary 0 lies at projected y -1/(2 sc) and the last one at +1/(2 sc).
  for (int v = 0; v < 2; ++v) {
    r.Set(208 + 4 * v, -0.5f / sc).Set(216 + 4 * v, 0.5f / sc);
    const float sb[4] = {sc, sc, 0.5f, 0.5f};
    std::memcpy(r.bytes + 224 + 16 * v, sb, 16);
  }
  r.Set<int32_t>(256, kCols).Set<int32_t>(260, kRows).Set(264, kNear).Set<uint8_t>(268, s.ortho);
}

// Points of a light's volume: its surface, its inside and its cut with the near plane.
bool InsideLight(const Light& l, P3 p) {
  const P3 d = p - l.position;
  const float len = std::sqrt(Dot(d, d));
  if (len > l.range) return false;
  if (l.kind == 2 || len == 0) return true;
  return Dot(d * (1 / len), Unit(l.direction)) >= std::cos(l.angle * 0.5f * 0.017453292f);
}
std::vector<P3> SampleLight(const Light& l, std::mt19937& rng, const View& view, float shrink) {
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<P3> out;
  const float r = l.range * shrink;
  Light inner = l;
  inner.range = r;
  inner.angle = l.angle * shrink;
  auto push = [&](P3 p) {
    if (InsideLight(inner, p)) out.push_back(p);
  };
  for (int k = 0; k < 6000; ++k) {
    P3 d{u(rng), u(rng), u(rng)};
    if (Dot(d, d) > 1 || Dot(d, d) < 1e-6f) continue;
    d = Unit(d);
    if (l.kind == 0) {
      // Rays from the apex inside the cone, at full length (the cap) and at the cone's side.
      push(l.position + d * r);
      const P3 a = Unit(l.direction);
      const float c = std::cos(inner.angle * 0.5f * 0.017453292f);
      P3 side = d - a * Dot(d, a);
      if (Dot(side, side) > 1e-8f) {
        side = Unit(side);
        const float s = std::sqrt(1 - c * c);
        const float t = std::abs(u(rng));
        push(l.position + (a * c + side * s) * (r * t));
      }
    } else {
      push(l.position + d * r);
    }
    push(l.position + P3{u(rng), u(rng), u(rng)} * r);
  }
  // The cut with the near plane: points of the view plane at depth near + epsilon, in world space.
  // Invert the view's rigid transform: world = R^T (v - t).
  const float* m = view.m;
  auto toWorld = [&](P3 v) {
    const P3 w = v - P3{m[12], m[13], m[14]};
    return P3{m[0] * w.x + m[1] * w.y + m[2] * w.z, m[4] * w.x + m[5] * w.y + m[6] * w.z,
              m[8] * w.x + m[9] * w.y + m[10] * w.z};
  };
  const P3 c = view.Apply(l.position);
  for (int k = 0; k < 3000; ++k) push(toWorld({c.x + u(rng) * r, c.y + u(rng) * r, -(kNear + 1e-3f)}));
  return out;
}
std::vector<P3> SampleBox(const Box& b, std::mt19937& rng, float shrink) {
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<P3> out;
  for (int k = 0; k < 6000; ++k) {
    P3 l{u(rng), u(rng), u(rng)};
    if (k % 2 == 0) {  // on a face
      float* axis = k % 3 == 0 ? &l.x : (k % 3 == 1 ? &l.y : &l.z);
      *axis = *axis < 0 ? -1.0f : 1.0f;
    }
    l = P3{l.x * b.extents.x, l.y * b.extents.y, l.z * b.extents.z} * shrink;
    out.push_back(b.centre + RotateQ(b.q, l));
  }
  return out;
}

// Checks each sample against the item's block; returns the number of misses (with a message).
int CheckSamples(const Scene& s, const uint32_t* block, const View& view, const std::vector<P3>& samples,
                 bool nearClipped, const std::string& what) {
  int misses = 0;
  const float sc = ProjScale(s);
  for (const P3& w : samples) {
    const P3 v = view.Apply(w);
    if (nearClipped && -v.z < kNear + 1e-4f) continue;
    float qx, qy;
    Project(s, v, &qx, &qy);
    const float fx = (qx * sc + 0.5f) * kCols, fy = (qy * sc + 0.5f) * kRows;
    if (!(std::abs(fx) < 1e6f && std::abs(fy) < 1e6f)) continue;
    // The tile a point lies in (a point left of or below the grid is off it, not in tile 0).
    const int tx = static_cast<int>(std::floor(fx)), ty = static_cast<int>(std::floor(fy));
    const int row = std::min(std::max(ty, 0), kRows - 1);
    const int16_t lo = static_cast<int16_t>(block[0] & 0xffff), hi = static_cast<int16_t>(block[0] >> 16);
    bool ok = lo <= row && row <= hi;
    if (ok && tx >= 0 && tx < kCols && ty >= 0 && ty < kRows) {
      const uint32_t span = block[1 + ty];
      ok = static_cast<int16_t>(span & 0xffff) <= tx && tx <= static_cast<int16_t>(span >> 16);
    }
    if (!ok && misses++ == 0)
      ADD_FAILURE() << what << ": sample tile (" << tx << ", " << ty << ") outside rows " << lo << ".." << hi
                    << " / span of its row";
  }
  return misses;
}

Scene RandomScene(std::mt19937& rng, bool ortho) {
  std::uniform_real_distribution<float> u(-1, 1), u01(0, 1);
  Scene s;
  s.ortho = ortho;
  s.views[0] = MakeView(0.3f * u(rng), 0.2f * u(rng), {0.5f * u(rng), 0.5f * u(rng), 0});
  s.views[1] = MakeView(0.6f * u(rng), 0.3f * u(rng), {u(rng), u(rng), -1});
  const P3 axes[4] = {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}, {-1, 0, 0}};
  for (int i = 0; i < 24; ++i) {
    Light l;
    l.kind = i % 3 == 0 ? 2 : 0;
    // Some lights around the eye and across the near plane, most of them ahead.
    const float depth = i % 5 == 0 ? u01(rng) * 2 : 1 + u01(rng) * 12;
    l.position = {u(rng) * depth * 0.8f, u(rng) * depth * 0.6f, -depth};
    l.direction = i < 8 ? axes[i % 4] : Unit({u(rng), u(rng), u(rng)});
    l.range = 0.5f + u01(rng) * 4;
    l.angle = 20 + u01(rng) * 100;
    s.lights.push_back(l);
  }
  for (int i = 0; i < 10; ++i) {
    Box b;
    const float depth = i % 4 == 0 ? u01(rng) * 2 : 2 + u01(rng) * 10;
    b.centre = {u(rng) * depth * 0.7f, u(rng) * depth * 0.5f, -depth};
    b.extents = {0.3f + u01(rng) * 2, 0.3f + u01(rng) * 2, 0.3f + u01(rng) * 2};
    const float angle = u(rng) * 3.1f;
    const P3 axis = Unit({u(rng), u(rng), u(rng)});
    b.q[0] = axis.x * std::sin(angle / 2);
    b.q[1] = axis.y * std::sin(angle / 2);
    b.q[2] = axis.z * std::sin(angle / 2);
    b.q[3] = std::cos(angle / 2);
    s.boxes.push_back(b);
  }
  return s;
}

class LightRangesTest : public RenderingTest {
 protected:
  void SetUp() override {
    RenderingTest::SetUp();
  }
  static void UseWithRotation(const flare::VariantTable& v) {
    Use(v);
    JobHost::Instance().matrixRotation = [](const float* matrix, float* q) { std::memcpy(q, matrix, 16); };
  }
};

TEST_F(LightRangesTest, TileRangesCoverEverySampleOfSpheresConesAndBoxes) {
  for (const flare::VariantTable* variant : Variants()) {
    for (bool ortho : {false, true}) {
      for (uint32_t seed : {1u, 2u, 3u}) {
        UseWithRotation(*variant);
        std::mt19937 rng(seed * 7 + ortho);
        const Scene s = RandomScene(rng, ortho);
        TileRangesRun run;
        FillRecord(s, run);
        const JobRecord before = run.record;
        host::RunOptions o;
        o.workers = 8;
        o.policy = host::RangePolicy::RandomSplits;
        o.seed = seed;
        const host::RunResult result = Parallel(JobId::LightTileRangesJob, run.record.bytes, 2 * s.Items(), o);
        ASSERT_TRUE(result.aborts.empty());
        // The shared record is only read.
        EXPECT_EQ(0, std::memcmp(before.bytes, run.record.bytes, sizeof before.bytes));
        EXPECT_EQ(0u, JobHost::Instance().LiveBlocks(2));
        ExpectCleanAllocators();
        int misses = 0;
        for (int v = 0; v < 2; ++v) {
          for (int item = 0; item < s.Items(); ++item) {
            const uint32_t* block = run.words.data() + (v * s.Items() + item) * kWordsPerItem;
            const std::string what = std::string(variant->name) + (ortho ? " ortho" : " persp") + " seed " +
                                     std::to_string(seed) + " view " + std::to_string(v) + " item " +
                                     std::to_string(item) +
                                     (item < static_cast<int>(s.lights.size())
                                          ? (s.lights[item].kind == 2 ? " sphere" : " cone")
                                          : " box");
            for (int w = 1 + kRows; w < kWordsPerItem; ++w) EXPECT_EQ(kEmpty, block[w]) << what;
            if (item < static_cast<int>(s.lights.size())) {
              const auto samples = SampleLight(s.lights[item], rng, s.views[v], 0.99f);
              misses += CheckSamples(s, block, s.views[v], samples, !ortho, what);
            } else {
              const auto samples = SampleBox(s.boxes[item - s.lights.size()], rng, 0.99f);
              misses += CheckSamples(s, block, s.views[v], samples, true, what);
            }
          }
        }
        EXPECT_EQ(0, misses);
      }
    }
  }
}

TEST_F(LightRangesTest, DepthRangesHoldTheSamplesLightsClampedAtZeroBoxesNot) {
  for (const flare::VariantTable* variant : Variants()) {
    UseWithRotation(*variant);
    std::mt19937 rng(11);
    Scene s = RandomScene(rng, false);
    s.lights.push_back({1, {0, 0, -5}, {0, 0, -1}, 2, 40});  // a kind the depth range does not know
    s.boxes.push_back({{0, 0, 4}, {1, 1, 1}, {0, 0, 0, 1}});  // wholly behind the eye
    const int nl = static_cast<int>(s.lights.size()), nb = static_cast<int>(s.boxes.size());
    auto lights = LightBytes(s.lights);
    auto boxes = BoxBytes(s.boxes);
    std::vector<float> lightOut(4 * nl, -1), boxOut(4 * nb, -1);
    JobRecord lr, br;
    std::memcpy(lr.bytes, s.views[0].m, 64);
    std::memcpy(lr.bytes + 64, s.views[1].m, 64);
    br = lr;
    lr.Set(128, lights.data()).Set(136, nl).Set(144, lightOut.data());
    br.Set(128, boxes.data()).Set(136, nb).Set<uint8_t>(144, 1).Set(152, boxOut.data());
    host::RunOptions o;
    o.workers = 8;
    o.policy = host::RangePolicy::RandomSplits;
    ASSERT_TRUE(Parallel(JobId::LightDepthRangeJob, lr.bytes, 2 * nl, o).aborts.empty());
    ASSERT_TRUE(Parallel(JobId::ProbeBoxDepthRangeJob, br.bytes, 2 * nb, o).aborts.empty());
    for (int v = 0; v < 2; ++v) {
      for (int i = 0; i < nl; ++i) {
        const float lo = lightOut[2 * (v * nl + i)], hi = lightOut[2 * (v * nl + i) + 1];
        if (s.lights[i].kind == 1) {
          EXPECT_EQ(3.4028235e38f, lo);
          EXPECT_EQ(0.0f, hi);
          continue;
        }
        EXPECT_GE(lo, 0.0f);
        for (const P3& p : SampleLight(s.lights[i], rng, s.views[v], 0.999f)) {
          const float depth = std::max(-s.views[v].Apply(p).z, 0.0f);
          EXPECT_LE(lo, depth + 1e-3f) << variant->name << " light " << i;
          EXPECT_GE(hi, depth - 1e-3f) << variant->name << " light " << i;
          if (!(lo <= depth + 1e-3f && hi >= depth - 1e-3f)) break;
        }
      }
      for (int i = 0; i < nb; ++i) {
        const Box& b = s.boxes[i];
        float lo = 3e38f, hi = -3e38f;
        for (int k = 0; k < 8; ++k) {
          const P3 c{(k & 4) ? 1.f : -1.f, (k & 2) ? 1.f : -1.f, (k & 1) ? 1.f : -1.f};
          const float d =
              -s.views[v].Apply(b.centre + RotateQ(b.q, {c.x * b.extents.x, c.y * b.extents.y, c.z * b.extents.z})).z;
          lo = std::min(lo, d);
          hi = std::max(hi, d);
        }
        EXPECT_NEAR(lo, boxOut[2 * (v * nb + i)], 1e-4f) << i;
        EXPECT_NEAR(hi, boxOut[2 * (v * nb + i) + 1], 1e-4f) << i;
      }
    }
    // The box behind the eye keeps its negative depths.
    EXPECT_LT(boxOut[2 * (nb - 1) + 1], 0.0f);
  }
}

TEST_F(LightRangesTest, EmptyBlocksForUnknownKindsAndBoxesBehindTheNearPlane) {
  for (const flare::VariantTable* variant : Variants()) {
    UseWithRotation(*variant);
    Scene s;
    s.views[0] = s.views[1] = MakeView(0, 0, {0, 0, 0});
    s.lights.push_back({1, {0, 0, -5}, {0, 0, -1}, 2, 40});
    s.boxes.push_back({{0, 0, 3}, {1, 1, 1}, {0, 0, 0, 1}});
    TileRangesRun run;
    FillRecord(s, run);
    ASSERT_TRUE(Parallel(JobId::LightTileRangesJob, run.record.bytes, 2 * s.Items()).aborts.empty());
    for (uint32_t w : run.words) EXPECT_EQ(kEmpty, w) << variant->name;
    EXPECT_EQ(0u, JobHost::Instance().LiveBlocks(2));
    ExpectCleanAllocators();
  }
}

TEST_F(LightRangesTest, FootprintWithinOneRowKeepsOnlyItsMarkedColumns) {
  for (const flare::VariantTable* variant : Variants()) {
    UseWithRotation(*variant);
    Scene s;
    s.views[0] = s.views[1] = MakeView(0, 0, {0, 0, 0});
    // Row 7 covers projected y from 0 to 1/7; a small sphere at the middle of it, at depth 10.
    const float y = 0.5f / 7 * 10;
    s.lights.push_back({2, {0.3f, y, -10}, {0, 0, -1}, 0.05f, 40});
    TileRangesRun run;
    FillRecord(s, run);
    ASSERT_TRUE(Parallel(JobId::LightTileRangesJob, run.record.bytes, 2).aborts.empty());
    EXPECT_EQ((7u << 16) | 7u, run.words[0]) << variant->name;
    for (int row = 0; row < kRows; ++row)
      if (row != 7) {
        EXPECT_EQ(kEmpty, run.words[1 + row]) << row;
      }
    EXPECT_NE(kEmpty, run.words[1 + 7]);
  }
}

}  // namespace
}  // namespace rendertest
