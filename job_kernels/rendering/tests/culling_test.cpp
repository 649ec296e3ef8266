// Culling set-up and instance culling: the set-up's planes, spheres and packets checked by their
// geometry, and the instance culling of random scenes against a brute-force culler written here
// from the formulas (each box against each plane, the split spheres, the LOD and small-object
// fades, the mesh LOD level), in both variants, which must agree bit for bit, over any split of
// the items among 8 workers.
#include <cmath>
#include <random>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

using SetupFn = void (*)(float, float, void*, void*, void*, void*, void*, void*);

// A point is on the inner side when x*px + y*py + z*pz + w is zero or more.
struct Plane {
  float x, y, z, w;
};
// A box as centre and half extents: its full side along x is 2 * ex.
struct Bounds {
  float cx, cy, cz, ex, ey, ez;
};
// The centre is in the light's frame, not in world space. `inner` is a fraction of the radius;
// within that inner part a box needs no later split.
struct Sphere {
  float c[3], radius, inner;
};
// Four planes stored by component, so that one box can be tested against all four at once. The
// absolute values of the normals are kept too, since they give the box's reach along each normal.
struct Packet {
  float nx[4], ny[4], nz[4], d[4], ax[4], ay[4], az[4];
};
static_assert(sizeof(Sphere) == 20 && sizeof(Packet) == 112);

// The list holds the facing planes first and the silhouette planes after them; `count` covers only
// the first group, so the list's length minus `count` is the number of silhouettes.
struct Facing {
  ListRecord* list;
  int32_t count, zero;
};
struct SphereSet {
  ListRecord* spheres;
  // Stored by columns: entries 2, 5 and 8 together are the third row, which is the light's forward
  // direction in world space.
  float worldToLight[9];
  int32_t zero;
};
// One flat list of packets for all splits and one count per split; a split's first packet is found
// by adding up the counts before it.
struct Packets {
  ListRecord* packets;
  ListRecord* counts;
};

// A culling view as the player lays it out.
struct View {
  std::vector<Plane> planes;
  struct Split {
    float center[3], radius;
    // A range in the view's shared plane array.
    int32_t planeOffset, planeCount;
    float inner = 0.5f;
    float bottomRow[4] = {0, 0, 0, 1};  // of the culling matrix
  };
  std::vector<Split> splits;
  bool orthographic = false;
  float fov = 60, orthoSize = 1;
  int32_t pixelHeight = 1080;
  float m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};  // [row][column]
  // Kind 2 is the light view, the kind for which the set-up builds facing planes. The receiver
  // range picks the planes, in opposite pairs, that bound the receivers.
  int32_t viewKind = 0, receiverOffset = 0, receiverCount = 0;

  std::vector<uint8_t> bytes, splitBytes;
  // Writes the view into a raw record and returns its address. The record points into `planes` and
  // `splitBytes`, so the view has to outlive its use and its planes must not be changed after this
  // call.
  void* Lay() {
    bytes.assign(172, 0);
    // One entry more than there are splits, so the pointer is valid even for a view without
    // splits.
    splitBytes.assign(96 * splits.size() + 96, 0);
    for (size_t s = 0; s < splits.size(); ++s) {
      uint8_t* p = splitBytes.data() + 96 * s;
      const Split& v = splits[s];
      std::memcpy(p, v.center, 12);
      std::memcpy(p + 12, &v.radius, 4);
      std::memcpy(p + 16, &v.planeOffset, 4);
      std::memcpy(p + 20, &v.planeCount, 4);
      std::memcpy(p + 24, &v.inner, 4);
      // The matrix starts at offset 32 of the split and is stored by columns, so its bottom row
      // lies 16 bytes apart: at 44, 60, 76 and 92.
      for (int c = 0; c < 4; ++c) std::memcpy(p + 44 + 16 * c, &v.bottomRow[c], 4);
    }
    // Writes as many bytes as the argument's type has, so the type at each call matters. A bare
    // size_t at 24 would write 8 bytes where the count has 4, hence the casts.
    auto put = [&](int at, auto value) { std::memcpy(bytes.data() + at, &value, sizeof value); };
    put(0, planes.data());
    put(16, splitBytes.data());
    put(24, static_cast<int32_t>(splits.size()));
    put(32, static_cast<int32_t>(orthographic));
    put(48, fov);
    put(52, orthoSize);
    put(56, pixelHeight);
    // Stored by columns: m[0][3], the x of the position, goes to 60 + 48 = 108.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) put(60 + 16 * c + 4 * r, m[r][c]);
    put(124, viewKind);
    put(164, receiverOffset);
    put(168, receiverCount);
    return bytes.data();
  }
};

struct SetupOut {
  Facing facing{};
  SphereSet spheres{};
  Packets packets{};
  float metric = 0, meshLodConstant = 0;
  // Returns a copy of the whole list, silhouettes included, and not just the first `facing.count`
  // planes.
  std::vector<Plane> FacingPlanes() const {
    auto* p = static_cast<Plane*>(facing.list->items);
    return {p, p + facing.list->length};
  }
};

// Calls the set-up's entry directly. The lists it makes belong to the host's allocator and `out`
// only points to them, so returning it by value is fine.
SetupOut RunSetup(View& view, float divisor = 1, float scale = 1) {
  SetupOut out;
  RenderingTest::Body<SetupFn>(JobId::CullingSetupJob)(divisor, scale, view.Lay(), &out.facing, &out.spheres,
                                                       &out.packets, &out.metric, &out.meshLodConstant);
  return out;
}

// A box of six planes facing inwards (planes 2m and 2m+1 opposite): x in [x0, x1] and so on.
std::vector<Plane> Box(float x0, float x1, float y0, float y1, float z0, float z1) {
  // With x0 = -1 the first plane is (1, 0, 0, 1): 0 at x = -1, positive to the right of it and
  // negative to the left.
  return {{1, 0, 0, -x0}, {-1, 0, 0, x1}, {0, 1, 0, -y0}, {0, -1, 0, y1}, {0, 0, 1, -z0}, {0, 0, -1, z1}};
}

float Side(const Plane& p, float x, float y, float z) { return p.x * x + p.y * y + p.z * z + p.w; }

class CullingTest : public RenderingTest {};

TEST_F(CullingTest, MetricsFromFieldOfViewOrOrthographicSize) {
  struct Case {
    bool orthographic;
    float fov, orthoSize, divisor, scale;
    int32_t pixels;
    // The perspective case gives 2 * tan(30 degrees) = 1.1547 and, over 1080 pixels, 0.00106917.
    // The orthographic case gives 2 * 4 / 2 = 4 for the metric and 3 * 2 * 4 / 800 = 0.03 for the
    // mesh LOD constant: the divisor enters only the first, the scale only the second.
    float metric, meshLodConstant;
  } cases[] = {
      {false, 60, 0, 1, 1, 1080, 1.1547005f, 0.0010691671f},
      {true, 60, 4, 2, 3, 800, 4.0f, 0.03f},
  };
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (const Case& c : cases) {
      View view;
      view.orthographic = c.orthographic;
      view.fov = c.fov;
      view.orthoSize = c.orthoSize;
      view.pixelHeight = c.pixels;
      view.splits.push_back({{0, 0, 0}, 1, 0, 0});
      const SetupOut out = RunSetup(view, c.divisor, c.scale);
      EXPECT_FLOAT_EQ(out.metric, c.metric) << variant->name;
      EXPECT_FLOAT_EQ(out.meshLodConstant, c.meshLodConstant) << variant->name;
    }
  }
}

TEST_F(CullingTest, LightFacingAndSilhouettePlanes) {
  struct Case {
    const char* what;
    int32_t viewKind;
    bool orthographic;
    float light[3];  // position, or for the directional light its forward direction
    // A silhouette plane stands on each edge between a facing and a non-facing side. From (5, 0.1,
    // 0.2) one side is turned away and its 4 edges count. From (5, 6, 0.2) two are; the edge they
    // share does not count, which leaves 3 + 3 = 6.
    int32_t facing, silhouettes;
  } cases[] = {
      {"not a light", 0, false, {5, 0, 0}, 0, 0},
      {"point light inside", 2, false, {0.2f, 0.1f, -0.3f}, 6, 0},
      {"point light outside one face", 2, false, {5, 0.1f, 0.2f}, 5, 4},
      {"point light beyond an edge", 2, false, {5, 6, 0.2f}, 4, 6},
      {"directional light along -x", 2, true, {-1, 0, 0}, 5, 4},
  };
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + variant->name);
      View view;
      view.planes = Box(-1, 1, -1, 1, -1, 1);
      view.viewKind = c.viewKind;
      // The same six planes serve as the receiver box and as the split's own planes.
      view.receiverCount = 6;
      view.splits.push_back({{0, 0, 0}, 1, 0, 6});
      if (c.orthographic) {
        // Forward is the third column; an orthonormal frame around it.
        view.m[0][2] = c.light[0], view.m[1][2] = c.light[1], view.m[2][2] = c.light[2];
        // The first column becomes (0, 0, 1), since the identity's (1, 0, 0) would lie along the
        // forward direction (-1, 0, 0) and the frame would not be orthonormal.
        view.m[0][0] = 0, view.m[2][0] = 1;
      } else {
        view.splits[0].bottomRow[2] = 1;  // a perspective culling matrix
        // For a perspective light the position is taken from the fourth column.
        view.m[0][3] = c.light[0], view.m[1][3] = c.light[1], view.m[2][3] = c.light[2];
      }
      const SetupOut out = RunSetup(view);
      ASSERT_EQ(out.facing.count, c.facing);
      const std::vector<Plane> planes = out.FacingPlanes();
      // The loop below indexes the planes from `facing` on, so a wrong length must end the test
      // here. A view that is not a light gets an empty list although it has receiver planes.
      ASSERT_EQ(static_cast<int32_t>(planes.size()), c.viewKind == 2 ? c.facing + c.silhouettes : 0);
      for (int32_t k = c.facing; k < static_cast<int32_t>(planes.size()); ++k) {
        const Plane& p = planes[k];
        EXPECT_NEAR(p.x * p.x + p.y * p.y + p.z * p.z, 1.0f, 1e-5f);
        if (c.orthographic) {
          // A silhouette plane of a directional light contains the light's direction, so its
          // normal is perpendicular to it.
          EXPECT_NEAR(p.x * c.light[0] + p.y * c.light[1] + p.z * c.light[2], 0.0f, 1e-5f);
        } else {
          // A silhouette plane of a point light passes through the light itself.
          EXPECT_NEAR(Side(p, c.light[0], c.light[1], c.light[2]), 0.0f, 1e-4f);
        }
        // The plane holds an edge of the box: two of its corners; along an axis-parallel
        // directional light it is a side face of the box.
        int onPlane = 0;
        // The three bits of `corner` choose the sign of x, y and z, which runs through all 8
        // corners of the box.
        for (int corner = 0; corner < 8; ++corner)
          onPlane += std::fabs(Side(p, corner & 4 ? 1.f : -1.f, corner & 2 ? 1.f : -1.f, corner & 1 ? 1.f : -1.f)) < 1e-4f;
        EXPECT_EQ(onPlane, c.orthographic ? 4 : 2);
      }
      // The lists of the caller (allocator 3); the scratch (allocator 2) is gone.
      EXPECT_EQ(out.facing.list->allocator, 3u);
      EXPECT_EQ(JobHost::Instance().LiveBlocks(2), 0u);
      ExpectCleanAllocators();
    }
  }
}

TEST_F(CullingTest, SplitSpheresAndPlanePackets) {
  struct Case {
    const char* what;
    std::vector<float> radii;
    std::vector<int32_t> planeCounts;
    // Whether the set-up is expected to make spheres: in these cases it does so with more than one
    // split and no radius of 0. Whether a split has planes makes no difference.
    bool spheres;
  } cases[] = {
      {"two splits", {2, 3}, {5, 4}, true},
      {"one split", {2}, {5}, false},
      {"a split of radius 0", {2, 0, 1}, {1, 0, 6}, false},
      {"a split without planes", {2, 1}, {0, 3}, true},
  };
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + variant->name);
      View view;
      // A light outside one face of its receiver box: 5 facing and 4 silhouette planes.
      view.viewKind = 2;
      view.planes = Box(-1, 1, -1, 1, -1, 1);
      view.receiverCount = 6;
      view.m[0][3] = 5;
      // A rotation about z by 90 degrees.
      view.m[0][0] = 0, view.m[0][1] = -1, view.m[1][0] = 1, view.m[1][1] = 0;
      for (size_t s = 0; s < c.radii.size(); ++s) {
        // Starts at 6, after the receiver planes, and grows with each split, so offsets and
        // indices within a split never agree by chance.
        const int32_t offset = static_cast<int32_t>(view.planes.size());
        for (int32_t k = 0; k < c.planeCounts[s]; ++k)
          view.planes.push_back({static_cast<float>(k + 1), -static_cast<float>(s), 0.5f, static_cast<float>(10 * s + k)});
        view.splits.push_back({{1.0f + s, 2, 3}, c.radii[s], offset, c.planeCounts[s]});
        view.splits.back().bottomRow[2] = 1;
      }
      const SetupOut out = RunSetup(view);
      const std::vector<Plane> facing = out.FacingPlanes();
      ASSERT_EQ(facing.size(), 9u);

      // Either every split gets a sphere or none does: one radius of 0 leaves the list empty for
      // the others too.
      ASSERT_EQ(out.spheres.spheres->length, c.spheres ? static_cast<int32_t>(c.radii.size()) : 0);
      EXPECT_EQ(out.spheres.spheres->capacity, 4);
      // The rotation in column order: its columns are (0, -1, 0), (1, 0, 0) and (0, 0, 1).
      const float expectRotation[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
      EXPECT_EQ(0, std::memcmp(out.spheres.worldToLight, expectRotation, sizeof expectRotation));
      for (int32_t s = 0; s < out.spheres.spheres->length; ++s) {
        const Sphere& sp = static_cast<Sphere*>(out.spheres.spheres->items)[s];
        // transpose(R) * c with R the rotation above: (c.y, -c.x, c.z).
        EXPECT_EQ(sp.c[0], 2.0f);
        EXPECT_EQ(sp.c[1], -(1.0f + s));
        EXPECT_EQ(sp.c[2], 3.0f);
        EXPECT_EQ(sp.radius, c.radii[s]);
        EXPECT_EQ(sp.inner, 0.5f);
      }

      // Packets: each split's planes, then the facing planes when there are no spheres, four to a
      // packet, the last plane repeated.
      ASSERT_EQ(out.packets.counts->length, static_cast<int32_t>(c.radii.size()));
      const auto* packets = static_cast<Packet*>(out.packets.packets->items);
      const auto* counts = static_cast<int32_t*>(out.packets.counts->items);
      int32_t total = 0, at = 0;
      for (size_t s = 0; s < c.radii.size(); ++s) {
        std::vector<Plane> own(view.planes.begin() + view.splits[s].planeOffset,
                               view.planes.begin() + view.splits[s].planeOffset + c.planeCounts[s]);
        if (!c.spheres) own.insert(own.end(), facing.begin(), facing.end());
        // Room is counted with the 9 facing planes for each split. For the case of 5 and 4 planes
        // that is 17 / 4 + 16 / 4 = 4 + 4 = 8 packets, although with spheres only 2 + 1 = 3 are
        // filled.
        total += (c.planeCounts[s] + 9 + 3) / 4;
        ASSERT_EQ(counts[s], static_cast<int32_t>(own.size() + 3) / 4);
        // `at` runs on across the splits: the filled packets lie back to back, and the room left
        // over is at the end of the list.
        for (int32_t q = 0; q < counts[s]; ++q, ++at)
          for (int lane = 0; lane < 4; ++lane) {
            // With 5 planes the second packet holds plane 4 in all its lanes; repeating a plane
            // cannot change the result of a test. A split without planes has a count of 0, so
            // size() - 1 is not evaluated for it.
            const Plane& p = own[std::min<size_t>(4 * q + lane, own.size() - 1)];
            const Packet& k = packets[at];
            // Compared exactly: the set-up must copy the planes as they are, without normalising
            // them. The normals made above are not of unit length, so a change would show.
            EXPECT_TRUE(k.nx[lane] == p.x && k.ny[lane] == p.y && k.nz[lane] == p.z && k.d[lane] == p.w);
            EXPECT_TRUE(k.ax[lane] == std::fabs(p.x) && k.ay[lane] == std::fabs(p.y) && k.az[lane] == std::fabs(p.z));
          }
      }
      // The total reserves room for the facing planes even when they are not appended.
      EXPECT_EQ(out.packets.packets->length, total);
      EXPECT_EQ(out.packets.counts->capacity, 16);
      EXPECT_EQ(JobHost::Instance().LiveBlocks(2), 0u);
      ExpectCleanAllocators();
    }
  }
}

// ---------------------------------------------------------------- instance culling

struct LodGroup {
  float center[3], unused0 = 0;
  // Level ends are squared so they compare with squared distances without a root. `size` serves as
  // the start of level 0, which has no level before it.
  float squaredLevelEnd[8], fadeWidth[8], size;
  // A non-zero `forcedLevelMask` replaces the choice by distance altogether.
  uint8_t perLevelFade[8], forcedLevelMask, unused1[3] = {};
};
static_assert(sizeof(LodGroup) == 96);
struct Override {
  // A level from 0 up is taken as it is, within the mesh's range; a negative value means that the
  // level is computed.
  int32_t forced;
  float levelOffset;
};
// The computed level is bias + slope * log2 of the distance relative to the box's size, limited to
// levelCount - 1.
struct MeshParams {
  int32_t levelCount;
  float slope, bias;
};

// A random scene: a view run through the set-up, instances with their tables, LOD groups.
struct Scene {
  View view;
  SetupOut setup;
  bool appendFade, appendWord, orthographic, skipFlag0, animate, occlusion;
  int32_t viewKind, minLodLevel;
  float camera[3], meshLodFactor, lodFactor, minRelativeSize;
  uint32_t layerMask;
  int32_t items, shareds;
  // The way from an item to its shared data: the item's handle, handleToIndex, indexToShared, then
  // sharedToShared. The per-draw outputs are indexed by handle, but bounds, overrides, words and
  // the fade state by item.
  std::vector<int32_t> handleToIndex, itemHandles, indexToShared, sharedToShared, layers;
  std::vector<Bounds> bounds;
  std::vector<uint64_t> words;
  std::vector<Override> overrides;
  // Two bytes for each shared entry; the culler's flags are in the second.
  std::vector<uint8_t> sharedFlags;
  // The group's index above the low 8 bits and the renderer's level mask in them; all bits set
  // means no group.
  std::vector<uint32_t> lodRef;
  std::vector<MeshParams> meshParams;
  std::vector<LodGroup> groups;
  ListRecord groupList{};
  std::vector<uint8_t> lastLod, lodFade;

  // Only compared and never dereferenced: it shows that the job hands the context on unchanged.
  static constexpr uintptr_t kOcclusionContext = 0x5eed;
  // The host's occlusion answer: a fixed function of the box.
  static bool Occluded(const float* box) {
    uint32_t bits;
    std::memcpy(&bits, box, 4);
    // The multiplication mixes the bits of the centre's x and the top 3 bits are kept, so about
    // one box in eight counts as occluded. The answer depends on the box alone and is the same on
    // every worker and in the brute-force culler.
    return (bits * 2654435761u >> 29) == 0;
  }
};

// The seed fixes the whole scene, so each variant gets equal input. All values come from one
// generator in sequence: adding or moving a draw changes everything after it for every seed.
Scene MakeScene(uint32_t seed) {
  std::mt19937 rng(seed);
  auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
  auto pick = [&](int n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
  auto chance = [&](int percent) { return pick(100) < percent; };
  Scene sc;
  View& v = sc.view;
  v.viewKind = pick(3);
  const int splitCount = 1 + pick(3);
  // Receiver box for a light view; then each split's planes: slabs through random directions.
  if (v.viewKind == 2) {
    v.planes = Box(-40, 40, -40, 40, -40, 40);
    v.receiverCount = 6;
    // The position reaches twice as far as the box, so the light falls inside it, outside one side
    // or beyond an edge.
    v.m[0][3] = uni(-80, 80), v.m[1][3] = uni(-80, 80), v.m[2][3] = uni(-80, 80);
  }
  const float angle = uni(0, 6.28f);
  v.m[0][0] = std::cos(angle), v.m[0][1] = -std::sin(angle), v.m[1][0] = std::sin(angle), v.m[1][1] = std::cos(angle);
  for (int s = 0; s < splitCount; ++s) {
    const int32_t offset = static_cast<int32_t>(v.planes.size());
    const int32_t count = pick(7);
    for (int k = 0; k < count; ++k) {
      float n[3] = {uni(-1, 1), uni(-1, 1), uni(-1, 1)};
      // The added 1e-3 keeps the division away from zero; the normals come out slightly shorter
      // than 1.
      const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) + 1e-3f;
      v.planes.push_back({n[0] / len, n[1] / len, n[2] / len, uni(0, 60)});
    }
    // One radius in ten is 0, which switches the spheres off and sends the facing planes into the
    // packets, so both paths are covered.
    v.splits.push_back({{uni(-30, 30), uni(-30, 30), uni(-30, 30)}, chance(90) ? uni(5, 60) : 0.0f, offset, count});
    v.splits.back().inner = uni(0, 1);
    if (chance(50)) v.splits.back().bottomRow[2] = 1;
  }
  // Has to come after the last plane and split are added, because the record made here points into
  // those vectors.
  sc.setup = RunSetup(v);

  sc.appendFade = chance(70), sc.appendWord = chance(50), sc.orthographic = chance(20), sc.skipFlag0 = chance(50);
  sc.animate = chance(60), sc.occlusion = chance(50);
  // Kind 4 is given to the culling only; the set-up has already run with the view's own kind.
  sc.viewKind = chance(10) ? 4 : v.viewKind;
  sc.minLodLevel = pick(3);
  for (float& c : sc.camera) c = uni(-40, 40);
  sc.meshLodFactor = chance(20) ? uni(0, 300) : uni(0.001f, 0.2f);
  sc.lodFactor = chance(20) ? uni(0, 3000) : uni(0.2f, 2);
  sc.minRelativeSize = chance(20) ? 0.0f : uni(0.01f, 0.2f);
  // The fixed bits keep half of the 32 layers visible in each scene, except for the one in twenty
  // where the mask is 0 and everything is culled.
  sc.layerMask = chance(5) ? 0u : static_cast<uint32_t>(rng()) | 0x0F0F0F0Fu;

  sc.items = 600 + pick(800);
  sc.shareds = 1 + pick(60);
  const int32_t groupCount = 1 + pick(8);
  for (int g = 0; g < groupCount; ++g) {
    LodGroup group{};
    for (float& c : group.center) c = uni(-40, 40);
    float end = uni(1, 10);
    for (int k = 0; k < 8; ++k) {
      // The ends grow from level to level, which the search for the first level that reaches the
      // distance relies on.
      group.squaredLevelEnd[k] = end * end;
      end += uni(1, 30);
      group.fadeWidth[k] = chance(20) ? 0.0f : uni(0, 15);
      group.perLevelFade[k] = chance(25);
    }
    group.size = uni(0, 5);
    group.forcedLevelMask = chance(15) ? static_cast<uint8_t>(1 + pick(255)) : 0;
    sc.groups.push_back(group);
  }
  // Must follow the last push_back, which could move the buffer. Returning the scene by move keeps
  // the buffer and this pointer; a copied scene would still point to the first one's groups.
  sc.groupList.items = sc.groups.data();
  for (int s = 0; s < sc.shareds; ++s) {
    sc.sharedToShared.push_back((s * 7 + 3) % sc.shareds);
    // Values go up to 255, above the 32 bits of the mask, so the reduction to the low 5 bits is
    // covered.
    sc.layers.push_back(pick(256));
    uint8_t f = 0;
    if (chance(10)) f |= 1;
    if (chance(10)) f |= 2;
    if (chance(10)) f |= 4;
    if (chance(60)) f |= 8;
    if (chance(60)) f |= 16;
    // The first byte is random so that reading the wrong one of the two gives a visible
    // difference.
    sc.sharedFlags.push_back(static_cast<uint8_t>(pick(256)));
    sc.sharedFlags.push_back(f);
    sc.lodRef.push_back(chance(50) ? 0xFFFFFFFFu : static_cast<uint32_t>(pick(groupCount) << 8 | pick(256)));
    sc.meshParams.push_back({pick(6), uni(0.2f, 2), uni(-2, 2)});
  }
  // Handles are a permutation of the items; the index tables are permutations too.
  sc.itemHandles.resize(sc.items);
  for (int i = 0; i < sc.items; ++i) sc.itemHandles[i] = i;
  std::shuffle(sc.itemHandles.begin(), sc.itemHandles.end(), rng);
  for (int h = 0; h < sc.items; ++h) sc.handleToIndex.push_back((h * 5 + 1) % sc.items);
  for (int x = 0; x < sc.items; ++x) sc.indexToShared.push_back(pick(sc.shareds));
  for (int i = 0; i < sc.items; ++i) {
    sc.bounds.push_back({uni(-50, 50), uni(-50, 50), uni(-50, 50), uni(0.05f, 6), uni(0.05f, 6), uni(0.05f, 6)});
    sc.overrides.push_back({chance(15) ? pick(9) : -1, chance(50) ? 0.0f : uni(-1, 2)});
    // Weighted to the states that take their own branch: 255 for no fade, 1 and 128 for a fade
    // just begun, and any other value for one under way.
    const uint8_t fades[] = {255, 255, 1, 128, static_cast<uint8_t>(pick(256))};
    sc.lodFade.push_back(fades[pick(5)]);
    sc.lastLod.push_back(chance(30) ? 255 : static_cast<uint8_t>(pick(5)));
  }
  // One bit for each item, rounded up to whole words: 600 items need 10.
  for (int w = 0; w < (sc.items + 63) / 64; ++w) sc.words.push_back((uint64_t{rng()} << 32) | rng());
  return sc;
}

// What one run writes and keeps.
struct Outcome {
  // The first three are written per handle; the last two are state per item that the job both
  // reads and updates.
  std::vector<uint8_t> visibility, meshLod, crossFade, lastLod, lodFade;
  bool operator==(const Outcome&) const = default;
};

struct CullRecord {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(704, 0);
  template <typename T>
  void Put(int at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  }
};

Outcome StartOutcome(const Scene& sc) {
  Outcome o;
  // The filler shows which bytes the job left alone: a culled item writes its visibility only, so
  // its mesh LOD and cross-fade must still read 0xEE.
  o.visibility.assign(sc.items, 0xEE), o.meshLod.assign(sc.items, 0xEE), o.crossFade.assign(sc.items, 0xEE);
  o.lastLod = sc.lastLod, o.lodFade = sc.lodFade;
  return o;
}

// Runs the job over the scene; `o` starts as StartOutcome.
host::RunResult RunCulling(Scene& sc, Outcome& o, host::RunOptions options = {}) {
  CullRecord r;
  r.Put<uint8_t>(4, sc.appendFade);
  r.Put<uint8_t>(5, sc.appendWord);
  r.Put(8, sc.viewKind);
  std::memcpy(r.bytes.data() + 12, sc.camera, 12);
  r.Put(24, sc.meshLodFactor);
  r.Put(28, sc.lodFactor);
  r.Put(32, sc.minRelativeSize);
  r.Put<uint8_t>(36, sc.orthographic);
  r.Put<uint8_t>(37, sc.skipFlag0);
  r.Put(40, sc.minLodLevel);
  r.Put(44, sc.layerMask);
  r.Put<uint8_t>(56, sc.animate);
  r.Put(64, sc.setup.packets.packets->items);
  r.Put(80, sc.setup.packets.counts->items);
  r.Put(88, sc.setup.packets.counts->length);
  r.Put(96, sc.setup.facing.list->items);
  r.Put(104, sc.setup.facing.list->length);
  r.Put(112, sc.setup.spheres.spheres->items);
  r.Put(120, sc.setup.spheres.spheres->length);
  std::memcpy(r.bytes.data() + 128, sc.setup.spheres.worldToLight, 36);
  r.Put(168, sc.handleToIndex.data());
  r.Put(184, sc.itemHandles.data());
  r.Put(200, sc.indexToShared.data());
  r.Put(248, sc.bounds.data());
  r.Put(320, sc.words.data());
  r.Put(384, sc.overrides.data());
  r.Put(400, sc.sharedToShared.data());
  r.Put(496, sc.sharedFlags.data());
  r.Put(512, sc.lodRef.data());
  r.Put(528, sc.meshParams.data());
  r.Put(544, sc.layers.data());
  // The address of the list record, not of its items: the job goes through one more pointer here
  // than for the other tables.
  r.Put(576, &sc.groupList);
  // A null context turns the occlusion test off.
  r.Put(584, sc.occlusion ? Scene::kOcclusionContext : uintptr_t{0});
  r.Put(592, o.lastLod.data());
  r.Put(616, o.lodFade.data());
  r.Put(640, o.visibility.data());
  r.Put(656, o.meshLod.data());
  r.Put(672, o.crossFade.data());
  JobHost::Instance().occlusionTest = [](void* context, const float* box) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(context), Scene::kOcclusionContext);
    // The host answers with "visible", the opposite of Occluded.
    return !Scene::Occluded(box);
  };
  return RenderingTest::Parallel(JobId::InstanceCullingJob, r.bytes.data(), sc.items, options);
}

// ---- The brute-force culler ----

int32_t OracleFade(float t) {
  const float x = (t + 1.0f) * 127.0f + 0.5f;
  // NaN and values beyond int32 become INT32_MIN, as the x86 conversion does; a plain cast would
  // be undefined in C++. The limits below then turn it into 126 or 128.
  const int32_t v = (x == x && x > -2147483648.0f && x < 2147483648.0f) ? static_cast<int32_t>(x) : INT32_MIN;
  if (t < 0.0f) return v < 0 ? 126 : std::min(v, 126);
  return std::clamp(v, 128, 254);
}

struct OracleCounts {
  int occlusionCalls = 0;
};

// Takes each item through the tests in the job's order: flags and layer, planes, spheres,
// occlusion, LOD. The additions are grouped the same way throughout, z + (y + x), because the
// results are compared bit for bit and another grouping would round differently.
Outcome Oracle(const Scene& sc, OracleCounts* counts) {
  Outcome o = StartOutcome(sc);
  const std::vector<Plane> facing = sc.setup.FacingPlanes();
  const auto* spheres = static_cast<const Sphere*>(sc.setup.spheres.spheres->items);
  const int32_t sphereCount = sc.setup.spheres.spheres->length;
  const float* W = sc.setup.spheres.worldToLight;
  const int32_t splitCount = static_cast<int32_t>(sc.view.splits.size());
  for (int32_t i = 0; i < sc.items; ++i) {
    const int32_t handle = sc.itemHandles[i];
    const int32_t shared = sc.sharedToShared[sc.indexToShared[sc.handleToIndex[handle]]];
    const uint8_t flags = sc.sharedFlags[2 * shared + 1];
    const Bounds& b = sc.bounds[i];
    // Writes the visibility alone. The other outputs and the item's fade state stay as they were.
    auto cull = [&] { o.visibility[handle] = 0; };

    // Flags and layer.
    if (sc.layerMask == 0 || !((sc.layerMask >> (sc.layers[shared] & 31)) & 1) || (sc.skipFlag0 && (flags & 1)) ||
        (sc.viewKind == 1 && (flags & 4)) || (sc.viewKind == 2 && (flags & 2)) || splitCount == 0) {
      cull();
      continue;
    }
    // Each split: its own planes, and the facing planes when there are no split spheres.
    uint32_t mask = 0;
    for (int32_t s = 0; s < splitCount; ++s) {
      const View::Split& split = sc.view.splits[s];
      std::vector<Plane> planes(sc.view.planes.begin() + split.planeOffset,
                                sc.view.planes.begin() + split.planeOffset + split.planeCount);
      if (sphereCount == 0) planes.insert(planes.end(), facing.begin(), facing.end());
      bool in = true;
      for (const Plane& p : planes) {
        // The box's half extent projected on the normal. The box is out only if even its corner
        // furthest along the normal is behind the plane; one that just touches it stays in.
        const float reach = std::fabs(p.z) * b.ez + (std::fabs(p.y) * b.ey + std::fabs(p.x) * b.ex);
        const float side = p.w + (p.z * b.cz + (p.y * b.cy + p.x * b.cx));
        if (reach + side < 0) in = false;
      }
      if (in) mask |= 1u << s;
    }
    if (mask == 0) {
      cull();
      continue;
    }
    if (sphereCount > 0) {
      // The radius of the sphere around the box; the sphere test works with it and not with the
      // box.
      const float r = std::sqrt(b.ez * b.ez + (b.ey * b.ey + b.ex * b.ex));
      // How far the caster's shadow runs along the light before it leaves the receivers: the least
      // distance over the facing planes, or unlimited when there are none.
      float shadow = INFINITY;
      if (!facing.empty()) {
        float least = INFINITY;
        for (const Plane& n : facing) {
          float a = std::fabs(n.z * W[8] + (n.y * W[5] + n.x * W[2]));
          // Written as a negation so that NaN is caught too. The lower limit keeps the divisions
          // finite for planes parallel to the light.
          if (!(a >= 0.001f)) a = 0.001f;
          const float t = std::sqrt(std::max(0.0f, 1 - a * a)) * r / a + (n.z * b.cz + (n.y * b.cy + n.x * b.cx) + n.w) / a;
          if (!std::isnan(t)) least = std::min(least, t);
        }
        shadow = std::max(least, 0.0f);
      }
      const float cl[3] = {(b.cy * W[3] + b.cx * W[0]) + b.cz * W[6], (b.cy * W[4] + b.cx * W[1]) + b.cz * W[7],
                           (b.cy * W[5] + b.cx * W[2]) + b.cz * W[8]};
      uint32_t sphereMask = 0;
      for (int32_t s = 0; s < sphereCount; ++s) {
        const Sphere& sp = spheres[s];
        const float v[3] = {cl[0] - sp.c[0], cl[1] - sp.c[1], cl[2] - sp.c[2]};
        const float R = (r + sp.radius) * (r + sp.radius);
        // What remains of the squared reach after the offset across the light's direction;
        // negative means the box passes beside the sphere. A box behind the centre (v[2] <= 0) is
        // kept at any distance because its shadow runs forward into the sphere.
        const float rem = R - (v[1] * v[1] + v[0] * v[0]);
        if (rem < 0 || (v[2] > 0 && v[2] * v[2] > rem)) continue;
        sphereMask |= 1u << s;
        const float k = sp.radius * sp.inner - r;
        const float near2 = v[2] * v[2] + (v[1] * v[1] + v[0] * v[0]);
        const float far2 = (v[2] + shadow) * (v[2] + shadow) + (v[1] * v[1] + v[0] * v[0]);
        // Once the box and the end of its shadow lie within the inner sphere, later splits are not
        // tested and their bits stay 0. With radius 10, inner 0.5 and r = 1, k is 4: a box 3 from
        // the centre with no shadow has 9 < 16 and ends the loop.
        if (k > 0 && k * k > (std::isnan(far2) ? near2 : std::max(near2, far2))) break;
      }
      mask &= sphereMask;
      if (mask == 0) {
        cull();
        continue;
      }
    }
    if (sc.occlusion) {
      // Counted here because the test also compares the number of host calls: the job may ask only
      // about items that passed every test before this one.
      ++counts->occlusionCalls;
      if (Scene::Occluded(&b.cx)) {
        cull();
        continue;
      }
    }

    // LOD group or small-object fade.
    auto distance2 = [&](const float* c) {
      const float dx = c[0] - sc.camera[0], dy = c[1] - sc.camera[1], dz = c[2] - sc.camera[2];
      return dz * dz + (dy * dy + dx * dx);
    };
    int32_t e;
    const uint32_t ref = sc.lodRef[shared];
    if (ref == 0xFFFFFFFFu) {
      if (sc.viewKind >= 4 || !(flags & 16) || sc.minRelativeSize == 0) {
        e = 255;
      } else {
        // In an orthographic view `lodFactor` itself is the squared distance, the same for every
        // item.
        const float dist = std::sqrt(sc.orthographic ? sc.lodFactor : distance2(&b.cx) * sc.lodFactor);
        const float size = std::max({2 * b.ex, 2 * b.ey, 2 * b.ez});
        const float mrs = sc.minRelativeSize;
        if (dist > size / mrs) {
          e = 127;
        } else {
          // The fade takes the last stretch before the cut-off. With size 2 and a limit of 0.1,
          // the item goes at 20 and starts to fade at 2 / 0.11 = 18.18; at 19, t is 1 / 1.82 =
          // 0.55 and the byte is 197.
          const float t = (size / mrs - dist) / std::max(0.0f, size / mrs - size / (0.1f * mrs + mrs));
          e = t > 1 ? 255 : OracleFade(t);
        }
      }
    } else {
      const LodGroup& g = sc.groups[ref >> 8];
      if (g.forcedLevelMask != 0) {
        e = (ref & g.forcedLevelMask) ? 255 : 127;
      } else {
        const float d2 = sc.orthographic ? sc.lodFactor : sc.lodFactor * distance2(g.center);
        // The first level at or above minLodLevel whose range reaches d2.
        const int32_t m = sc.minLodLevel;
        int32_t k = m;
        while (k < 8 && d2 > g.squaredLevelEnd[k]) ++k;
        // Levels below the renderer's first level cull; so does a distance below level m's start.
        const uint32_t levels = (ref & 0xFF) >> m << m;
        // A mask without levels is handled apart, since counting the trailing zeros of 0 is
        // undefined.
        const int32_t first = levels ? __builtin_ctz(levels) : 8;
        // One level before the renderer's first is still of interest, because the renderer may
        // already be fading in there.
        if (k < first - 1) k = first - 1;
        const bool before = k > m && g.squaredLevelEnd[k - 1] > d2;
        // The two bits are level k and level k + 1. With neither set there is nothing to draw;
        // with both set the renderer stays fully visible across the change.
        if (k >= 8 || before || !((levels >> k) & 3)) {
          e = 127;
        } else if (((levels >> k) & 3) == 3) {
          e = 255;
        } else {
          const uint32_t bb = (levels >> k) & 3;
          const float dist = std::sqrt(d2), end = std::sqrt(g.squaredLevelEnd[k]);
          if (g.perLevelFade[k]) {
            const float start = k >= 1 ? std::sqrt(g.squaredLevelEnd[k - 1]) : g.size;
            // Bit 8 keeps the value from counting as below 255, so the appended fade bit becomes
            // 0; the cast to a byte drops it again. A fade of 200 is held as 456 and stored as
            // 200.
            e = bb == 2 ? 128 : (OracleFade(std::max(0.0f, dist - start) / (end - start)) | 0x100);
          } else if (!(g.fadeWidth[k] > end - dist)) {
            e = bb == 1 ? 255 : 127;
          } else {
            const float t = (end - dist) / g.fadeWidth[k];
            // The outgoing level takes t and the incoming one -t, so the two fade against each
            // other. With the end at 20, a width of 4 and a distance of 19, t is 0.25, giving 159
            // and 95.
            e = OracleFade(bb == 2 ? -t : t);
          }
        }
      }
    }
    // 127 is the common mark for culled from all the branches above.
    if (e == 127) {
      cull();
      continue;
    }
    // The split bits move up and the item's bit enters at the bottom; the fade bit further down
    // does the same. Three splits plus both extra bits use 5 bits of the byte.
    if (sc.appendWord) mask = mask << 1 | ((sc.words[i / 64] >> (i % 64)) & 1);

    // Mesh LOD level.
    int32_t level = 0;
    const bool meshLods = flags & 8;
    if (meshLods) {
      const MeshParams& mp = sc.meshParams[shared];
      const Override& ov = sc.overrides[i];
      if (ov.forced >= 0) {
        // The lower limit has to come last: a mesh with 0 levels gives min(-1, forced) = -1, which
        // must end as 0.
        level = std::max(0, std::min(mp.levelCount - 1, ov.forced));
      } else {
        const float size2 = b.ez * b.ez + (b.ey * b.ey + b.ex * b.ex);
        // The squared distance over the squared diagonal of the box. The small lower limit keeps a
        // box without extent from dividing by 0.
        const float q = (sc.orthographic ? sc.meshLodFactor : distance2(&b.cx) * sc.meshLodFactor) /
                        (4 * std::max(size2, 0.00001f));
        const double x = std::log2(std::sqrt(static_cast<double>(q)));
        double y = static_cast<double>(mp.bias) + static_cast<double>(mp.slope) * x;
        // A distance of 0 gives a logarithm of minus infinity, which ends here as 0. The
        // override's offset is added only after this limit, so it shifts a value that is at least
        // 0.
        if (std::isnan(y) || y < 0) y = 0;
        double z = ov.levelOffset + y;
        z = std::min<double>(mp.levelCount - 1, z);
        // For example, q = 16 gives x = 2; with slope 1 and bias 0.5 that is 2.5, so level 2.
        level = static_cast<int32_t>(std::floor(std::max(z, 0.0)));
      }
    }
    if (sc.appendFade) {
      uint32_t bit = e < 255;
      if (sc.animate && meshLods) {
        const uint8_t u = o.lastLod[i], d = o.lodFade[i];
        if (e != 255) {
          // During an LOD fade the mesh level is held at the last one and the stored state does
          // not change; a new level is picked up when the fade is over.
          if (u != 255) level = u;
        } else if (u == 255) {
          // The item has no earlier level, so this one is recorded without a fade.
          o.lastLod[i] = static_cast<uint8_t>(level);
        } else if (d == 255) {
          if (level != u) {
            o.lastLod[i] = static_cast<uint8_t>(level);
            // Records the new level and the fade's direction, 0x80 towards a lower level and 1
            // towards a higher one, but this run still shows the old level.
            o.lodFade[i] = level < u ? 0x80 : 1;
            level = u;
          }
        } else if (d == 1 || d == 128) {
          level = u;
        } else {
          // A fade under way: 0x40 marks it, the top bit gives its direction, and the stored byte
          // replaces the cross-fade. Last level 1 with state 0x90 gives 0xC1 and a cross-fade of
          // 0x90.
          level = u | 0x40 | (d & 0x80);
          e = d;
          bit = 1;
        }
      }
      mask = mask << 1 | bit;
    }
    o.visibility[handle] = static_cast<uint8_t>(mask);
    o.meshLod[handle] = static_cast<uint8_t>(level);
    o.crossFade[handle] = static_cast<uint8_t>(e);
  }
  return o;
}

// Returns an empty text for equal outcomes, so a failure names the first differing entry instead
// of printing whole arrays. The arrays of `b` must be at least as long as those of `a`.
std::string FirstDifference(const Outcome& a, const Outcome& b) {
  const std::pair<const char*, std::pair<const std::vector<uint8_t>*, const std::vector<uint8_t>*>> arrays[] = {
      {"visibility", {&a.visibility, &b.visibility}}, {"meshLod", {&a.meshLod, &b.meshLod}},
      {"crossFade", {&a.crossFade, &b.crossFade}},    {"lastMeshLod", {&a.lastLod, &b.lastLod}},
      {"meshLodFade", {&a.lodFade, &b.lodFade}}};
  for (const auto& [name, pair] : arrays)
    for (size_t k = 0; k < pair.first->size(); ++k)
      if ((*pair.first)[k] != (*pair.second)[k])
        return std::string(name) + "[" + std::to_string(k) + "]: " + std::to_string((*pair.first)[k]) + " vs " +
               std::to_string((*pair.second)[k]);
  return "";
}

TEST_F(CullingTest, RandomScenesMatchTheBruteForceCullerInBothVariantsOverAnySplit) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<Outcome> byVariant;
    for (const auto* variant : Variants()) {
      Use(*variant);
      // Built anew for each variant, because the set-up inside it runs in the variant just chosen;
      // the comparison at the end therefore covers set-up and culling together.
      Scene sc = MakeScene(seed);
      OracleCounts counts;
      const Outcome expected = Oracle(sc, &counts);
      Outcome one = StartOutcome(sc);
      JobHost::Instance().occlusionCalls = 0;
      RunCulling(sc, one);
      EXPECT_EQ(JobHost::Instance().occlusionCalls.load(), counts.occlusionCalls) << "occlusion asked of survivors only";
      EXPECT_EQ(FirstDifference(one, expected), "") << variant->name;
      // A fresh start is needed: the first run has already changed the fade state in `one`.
      Outcome split = StartOutcome(sc);
      host::RunOptions options;
      options.workers = 8;
      options.policy = host::RangePolicy::RandomSplits;
      // The splits are random but fixed by the scene's seed, so a failure can be repeated.
      options.seed = seed * 7919u;
      RunCulling(sc, split, options);
      EXPECT_EQ(FirstDifference(split, one), "") << variant->name << " on 8 workers";
      byVariant.push_back(one);
    }
    for (size_t v = 1; v < byVariant.size(); ++v) EXPECT_TRUE(byVariant[v] == byVariant[0]);
  }
}

// One visible item in one split without planes (a split with no packets stays in), no LOD group.
Scene OneItemScene() {
  // Value-initialised, so all the switches are off and each case turns on only what it needs.
  Scene sc{};
  sc.view.splits.push_back({{0, 0, 0}, 1, 0, 0});
  sc.setup = RunSetup(sc.view);
  sc.viewKind = 0;
  sc.camera[2] = -10;
  sc.meshLodFactor = 1, sc.lodFactor = 1, sc.minRelativeSize = 0;
  sc.layerMask = 1;
  sc.items = 1, sc.shareds = 1;
  sc.handleToIndex = {0}, sc.itemHandles = {0}, sc.indexToShared = {0}, sc.sharedToShared = {0}, sc.layers = {0};
  sc.bounds = {{0, 0, 0, 1, 1, 1}};
  sc.words = {0};
  sc.overrides = {{-1, 0}};
  sc.sharedFlags = {0, 0};
  sc.lodRef = {0xFFFFFFFFu};
  sc.meshParams = {{4, 1, 0}};
  sc.groups.push_back(LodGroup{});
  sc.groupList.items = sc.groups.data();
  sc.lastLod = {255}, sc.lodFade = {255};
  return sc;
}

TEST_F(CullingTest, NamedCases) {
  struct Case {
    const char* what;
    // Applied after the set-up has run, so a case can change tables and switches but not the
    // view's planes or splits.
    void (*arrange)(Scene&);
    // The expected bytes; 0xEE marks one the job must not write. Layer 33 is reduced to bit 1,
    // which the scene's mask of 1 does not have, so that item is culled.
    uint8_t visibility, meshLod, crossFade, lastLod, lodFade;
  } cases[] = {
      {"a split without packets stays in", [](Scene&) {}, 1, 0, 255, 255, 255},
      {"forced level 7 of 3", [](Scene& s) { s.sharedFlags[1] = 8, s.overrides[0].forced = 7, s.meshParams[0].levelCount = 3; },
       1, 2, 255, 255, 255},
      {"forced level 7 of 0", [](Scene& s) { s.sharedFlags[1] = 8, s.overrides[0].forced = 7, s.meshParams[0].levelCount = 0; },
       1, 0, 255, 255, 255},
      {"no small-object fade without flag 16", [](Scene& s) { s.minRelativeSize = 0.5f; }, 1, 0, 255, 255, 255},
      {"forced LOD level mask held", [](Scene& s) { s.lodRef[0] = 0x03, s.groups[0].forcedLevelMask = 0x02; }, 1, 0, 255, 255, 255},
      {"forced LOD level mask missed: culled, other bytes kept",
       [](Scene& s) { s.lodRef[0] = 0x05, s.groups[0].forcedLevelMask = 0x02; }, 0, 0xEE, 0xEE, 255, 255},
      {"layer not in the mask", [](Scene& s) { s.layers[0] = 33; }, 0, 0xEE, 0xEE, 255, 255},
      {"mesh LOD 2 to 1 starts a fade",
       [](Scene& s) {
         // The step from 2 to 1 is recorded at once, with 0x80 as its state, while level 2 is
         // still shown. The fade bit stays 0 in this first run, so the visibility is 0b10.
         s.sharedFlags[1] = 8, s.overrides[0].forced = 1, s.appendFade = s.animate = true, s.lastLod[0] = 2;
       },
       0b10, 2, 255, 1, 0x80},
      {"a running mesh LOD fade",
       [](Scene& s) {
         s.sharedFlags[1] = 8, s.overrides[0].forced = 1, s.appendFade = s.animate = true, s.lastLod[0] = 1;
         s.lodFade[0] = 0x90;
       },
       0b11, 0xC1, 0x90, 1, 0x90},
      {"the word bit enters below the split bits", [](Scene& s) { s.appendWord = true, s.words[0] = 1; }, 0b11, 0, 255, 255, 255},
  };
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + variant->name);
      Scene sc = OneItemScene();
      c.arrange(sc);
      Outcome o = StartOutcome(sc);
      RunCulling(sc, o);
      EXPECT_EQ(o.visibility[0], c.visibility);
      EXPECT_EQ(o.meshLod[0], c.meshLod);
      EXPECT_EQ(o.crossFade[0], c.crossFade);
      EXPECT_EQ(o.lastLod[0], c.lastLod);
      EXPECT_EQ(o.lodFade[0], c.lodFade);
    }
  }
}

}  // namespace
}  // namespace rendertest
