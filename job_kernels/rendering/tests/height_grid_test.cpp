// The height-grid mesh of small grids worked out by hand.
#include <cmath>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

struct Mesh {
  std::vector<float> positions, uvs, normals;
  std::vector<int32_t> indices;
};

Mesh RunGrid(const std::vector<float>& heights, const std::vector<uint8_t>& mask, int W, int H, float sx, float sy,
             float sz, const host::RunOptions& o) {
  Mesh m;
  m.positions.assign(3 * W * H + 3, -9);
  m.uvs.assign(2 * W * H + 2, -9);
  m.normals.assign(3 * W * H + 3, -9);
  m.indices.assign(6 * (W - 1) * (H - 1) + 6, -9);
  JobRecord r;
  r.Set(0, heights.data()).Set(16, mask.data()).Set(32, W).Set(36, H).Set(40, sx).Set(44, sy).Set(48, sz);
  r.Set(56, m.positions.data()).Set(72, m.uvs.data()).Set(88, m.normals.data()).Set(104, m.indices.data());
  EXPECT_TRUE(RenderingTest::Parallel(JobId::HeightGridMeshJob, r.bytes, W * H, o).aborts.empty());
  return m;
}

class HeightGridTest : public RenderingTest {};

TEST_F(HeightGridTest, ThreeByTwoGridByHand) {
  // W 3, H 2: heights row 0 = 0 1 2, row 1 = 0 1 5; scale (2, 0.5, 4). Cell 0 emitted, cell 1 masked out.
  const std::vector<float> heights = {0, 1, 2, 0, 1, 5, 777, 777};  // the tail is never read
  const std::vector<uint8_t> mask = {1, 2};
  for (const flare::VariantTable* variant : Variants()) {
    host::RunOptions o;
    o.workers = 8;
    o.policy = host::RangePolicy::RandomSplits;
    Use(*variant);
    const Mesh m = RunGrid(heights, mask, 3, 2, 2.0f, 0.5f, 4.0f, o);
    EXPECT_EQ((std::vector<float>{0, 0, 0, 2, 0.5f, 0, 4, 1, 0, 0, 0, 4, 2, 0.5f, 4, 4, 2.5f, 4, -9, -9, -9}), m.positions)
        << variant->name;
    EXPECT_EQ((std::vector<float>{0, 0, 1 / 3.0f, 0, 2 / 3.0f, 0, 0, 0.5f, 1 / 3.0f, 0.5f, 2 / 3.0f, 0.5f, -9, -9}),
              m.uvs);
    EXPECT_EQ((std::vector<int32_t>{0, 4, 1, 0, 3, 4, 0, 0, 0, 0, 0, 0, -9, -9, -9, -9, -9, -9}), m.indices);
    // h = height * 0.5: row 0 = 0 0.5 1, row 1 = 0 0.5 2.5. Vertex 1 (r 0, c 1), rows clamped to 0..1:
    // gx = (h(0,2) + 2 h(0,2) + h(1,2)) - (h(0,0) + 2 h(0,0) + h(1,0)) = (1 + 2 + 2.5) - 0 = 5.5
    // gz = (h(1,0) + 2 h(1,1) + h(1,2)) - (h(0,0) + 2 h(0,1) + h(0,2)) = (0 + 1 + 2.5) - (0 + 1 + 1) = 1.5
    // normal = (-5.5 / 2, 8, -1.5 / 4) / sqrt(2.75^2 + 0.375^2 + 64)
    const float x = -2.75f, z = -0.375f, inv = 1.0f / std::sqrt(x * x + z * z + 64.0f);
    EXPECT_NEAR(x * inv, m.normals[3], 1e-6f);
    EXPECT_NEAR(8 * inv, m.normals[4], 1e-6f);
    EXPECT_NEAR(z * inv, m.normals[5], 1e-6f);
    // Vertex 5 (r 1, c 2), the far corner: gx = (h(0,2) + 2 h(1,2) + h(1,2)) - (h(0,1) + 2 h(1,1) + h(1,1))
    // = (1 + 5 + 2.5) - (0.5 + 1 + 0.5) = 6.5; gz = (h(1,1) + 3 h(1,2)) - (h(0,1) + 3 h(0,2)) = 8 - 3.5 = 4.5.
    const float x5 = -3.25f, z5 = -1.125f, inv5 = 1.0f / std::sqrt(x5 * x5 + z5 * z5 + 64.0f);
    EXPECT_NEAR(x5 * inv5, m.normals[15], 1e-6f);
    EXPECT_NEAR(8 * inv5, m.normals[16], 1e-6f);
    EXPECT_NEAR(z5 * inv5, m.normals[17], 1e-6f);
    EXPECT_EQ(-9, m.normals[18]);
  }
}

TEST_F(HeightGridTest, FlatGridHasUpNormalsEverywhere) {
  const int W = 5, H = 4;
  const std::vector<float> heights(W * H, 3.0f);
  const std::vector<uint8_t> mask((W - 1) * (H - 1), 1);
  for (const flare::VariantTable* variant : Variants()) {
    Use(*variant);
    const Mesh m = RunGrid(heights, mask, W, H, 1.5f, 2.0f, 0.5f, {});
    for (int v = 0; v < W * H; ++v) {
      EXPECT_EQ(0.0f, m.normals[3 * v]) << variant->name << " " << v;
      EXPECT_EQ(1.0f, m.normals[3 * v + 1]) << v;
      EXPECT_EQ(0.0f, m.normals[3 * v + 2]) << v;
    }
    EXPECT_EQ((W - 1) / float(W), m.uvs[2 * (W * H - 1)]);
    EXPECT_EQ((H - 1) / float(H), m.uvs[2 * (W * H - 1) + 1]);
    // Cell (r 2, c 3) = cell 11 starts at vertex 13.
    EXPECT_EQ((std::vector<int32_t>{13, 19, 14, 13, 18, 19}), std::vector<int32_t>(m.indices.begin() + 66, m.indices.begin() + 72));
  }
}

}  // namespace
}  // namespace rendertest
