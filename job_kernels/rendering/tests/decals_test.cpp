// Decal projectors against Eigen references: the change-driven rebuild of world and decal
// matrices and bounds, and the layer and distance culling with its fade and chunks of 250.
#include <Eigen/Geometry>
#include <atomic>
#include <cmath>
#include <random>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

using Eigen::Matrix4f;
using Eigen::Quaternionf;
using Eigen::Vector3f;
using Eigen::Vector4f;

// A quarter turn of -90 degrees about X: it carries local +Z to +Y and local +Y to -Z. The
// expected matrices multiply it on the right, so it acts before the projector's own rotation.
const Quaternionf kDecalAxis(0.7071068f, -0.7071068f, 0, 0);  // (w, x, y, z)

// Leaves the translation zero and the bottom row (0, 0, 0, 1), so a product with it still carries
// the other factor's translation.
Matrix4f Rotation4(const Quaternionf& q) {
  Matrix4f m = Matrix4f::Identity();
  m.topLeftCorner<3, 3>() = q.toRotationMatrix();
  return m;
}

// Compares in Eigen's column-major order, so index i is column i / 4, row i % 4. The tolerance
// grows with the expected value: 1e-4 around zero, 6e-4 for an element of 5.
void ExpectNearMatrix(const Matrix4f& expected, const float* got, const std::string& what) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(expected.data()[i], got[i], 1e-4f * (1 + std::abs(expected.data()[i]))) << what << " [" << i << "]";
}

// One projector's state, as the player holds it, and the transform the engine reports.
struct Projector {
  // In each pair the stored value goes into the job's arrays and the other is what the host
  // callbacks return; the difference between them is what can trigger a rebuild.
  Vector3f storedPosition, position;
  Quaternionf storedRotation, rotation;
  Vector3f storedScale, scale;
  uint8_t dirty = 0;
  // 1 takes the engine's localToWorld as the base matrix; the other value used here, 0, builds it
  // from position and rotation.
  int32_t matrixSource = 0;
  Matrix4f local, localToWorld;
  // The expected outcome, set by hand for each case; it is not passed to the job.
  bool rebuild = false;
};

class DecalsTest : public RenderingTest {};

TEST_F(DecalsTest, TransformRebuildsOnlyChangedOrDirtyProjectors) {
  constexpr int kN = 70;
  constexpr float kThreshold = 0.25f;
  for (const flare::VariantTable* variant : Variants()) {
    for (int32_t split : {1, 0}) {
      Use(*variant);
      std::mt19937 rng(77);
      std::uniform_real_distribution<float> u(-1, 1);
      // Eigen's Random draws from std::rand, so the seed of rng fixes the angle (up to 3 radians
      // either way) but not the axis.
      auto randomRotation = [&] { return Quaternionf(Eigen::AngleAxisf(3 * u(rng), Vector3f::Random().normalized())); };
      std::vector<Projector> p(kN);
      for (int i = 0; i < kN; ++i) {
        Projector& x = p[i];
        // X is exactly 1 so that case 2 can move to 1.5 and give a squared distance of exactly
        // 0.25, with no rounding.
        x.storedPosition = Vector3f(1.0f, 2 * u(rng), 3 * u(rng));
        x.storedRotation = randomRotation();
        x.storedScale = Vector3f(1 + u(rng) * 0.5f, 1, 1);
        x.position = x.storedPosition;
        x.rotation = x.storedRotation;
        x.scale = x.storedScale;
        // The parity ties the source to the case: of the rebuilt ones, 1, 3 and 5 use localToWorld
        // and 4 uses position and rotation. Reordering the cases changes which path each one
        // covers.
        x.matrixSource = i % 2;
        x.local = Matrix4f::Identity();
        x.local.diagonal().head<3>() = Vector3f(1 + u(rng), 1 + u(rng), 2 + u(rng));
        x.local.col(3).head<3>() = Vector3f(u(rng), u(rng), u(rng));
        x.localToWorld = Matrix4f::Identity();
        x.localToWorld.topLeftCorner<3, 3>() = randomRotation().toRotationMatrix() * (1.5f + u(rng));
        x.localToWorld.col(3).head<3>() = Vector3f(5 * u(rng), 5 * u(rng), 5 * u(rng));
        switch (i % 8) {
          case 0: x.dirty = 2; break;                                        // unchanged; bit 1 is not the dirty bit
          case 1: x.position += Vector3f(3, 0, 1); x.rebuild = true; break;  // moved
          case 2: x.position.x() = 1.5f; break;                              // moved by exactly sqrt(threshold)
          case 3: x.dirty = 1; x.rebuild = true; break;                      // dirty alone
          case 4: x.rotation = x.storedRotation * Quaternionf(Eigen::AngleAxisf(2.0f, Vector3f::UnitX())); x.rebuild = true; break;  // turned
          case 5: x.scale *= 2.0f; x.rebuild = true; break;                  // rescaled
          case 6: x.position.y() = NAN; break;                               // NaN: no change
          case 7: x.position += Vector3f(0.1f, 0.1f, 0); break;              // below the threshold
        }
      }
      // Sorted order: a permutation of the user indices; access record s names its user index.
      std::vector<int32_t> sortedToUser(kN);
      // 37 and 70 share no factor, so each user index appears once: s = 1 gives 37, s = 2 gives 74
      // - 70 = 4. Code that mixed up sorted and user indices would read another projector's
      // transform.
      for (int s = 0; s < kN; ++s) sortedToUser[s] = (s * 37) % kN;
      std::vector<std::array<int32_t, 4>> access(kN);
      for (int s = 0; s < kN; ++s) access[s] = {sortedToUser[s], 0, 0, 0};
      // Atomic because the run uses eight workers, and the getters below may count from several
      // threads.
      std::vector<std::atomic<int>> calls(kN);
      JobHost& host = JobHost::Instance();
      auto userOf = [](const void* a) { return *static_cast<const int32_t*>(a); };
      // These callbacks capture the locals of this iteration by reference, so they are installed
      // anew before each run and the vectors must outlive it.
      host.getPosition = [&](const void* a, float* out) {
        ++calls[userOf(a)];
        std::memcpy(out, p[userOf(a)].position.data(), 12);
      };
      host.getRotation = [&](const void* a, float* out) {
        ++calls[userOf(a)];
        std::memcpy(out, p[userOf(a)].rotation.coeffs().data(), 16);  // (x, y, z, w)
      };
      host.getLocalScale = [&](const void* a, float* out) {
        ++calls[userOf(a)];
        std::memcpy(out, p[userOf(a)].scale.data(), 12);
      };
      host.getLocalToWorld = [&](const void* a, float* out) {
        ++calls[userOf(a)];
        std::memcpy(out, p[userOf(a)].localToWorld.data(), 64);
      };
      host.sortedToUserIndex = [&](void*) { return sortedToUser.data(); };
      host.sortedTransformAccess = [&](void*) { return static_cast<void*>(access.data()); };

      std::vector<float> positions(3 * kN), rotations(4 * kN), scales(3 * kN), locals(16 * kN);
      std::vector<uint8_t> dirty(kN);
      std::vector<int32_t> source(kN);
      // Filled with -5 so that a projector the job skips can be recognised by its untouched
      // outputs.
      std::vector<float> decal(16 * kN, -5), world(16 * kN, -5), bounds(4 * kN, -5);
      for (int i = 0; i < kN; ++i) {
        std::memcpy(&positions[3 * i], p[i].storedPosition.data(), 12);
        std::memcpy(&rotations[4 * i], p[i].storedRotation.coeffs().data(), 16);
        std::memcpy(&scales[3 * i], p[i].storedScale.data(), 12);
        std::memcpy(&locals[16 * i], p[i].local.data(), 64);
        dirty[i] = p[i].dirty;
        source[i] = p[i].matrixSource;
      }
      JobRecord r;
      // The first argument is a byte offset into the job's record, so these numbers must follow
      // the job's field layout. The record holds raw pointers: none of the vectors may be resized
      // before the run ends.
      r.Set(0, positions.data()).Set(16, rotations.data()).Set(32, scales.data()).Set(48, dirty.data());
      r.Set(64, source.data()).Set(80, locals.data()).Set(96, decal.data()).Set(112, world.data());
      r.Set(128, bounds.data()).Set(144, kThreshold);
      struct {
        void* array;
        int32_t split;
      } header{reinterpret_cast<void*>(0x1234), split};
      // Ranges are split at random across the workers, yet the expectations are per projector, so
      // the result must not depend on how the work is divided.
      host::RunOptions o;
      o.workers = 8;
      o.policy = host::RangePolicy::RandomSplits;
      o.additionalData = &header;
      ASSERT_TRUE(Parallel(JobId::DecalTransformJob, r.bytes, kN, o).aborts.empty());

      for (int i = 0; i < kN; ++i) {
        const Projector& x = p[i];
        const std::string what = std::string(variant->name) + " split " + std::to_string(split) + " projector " +
                                 std::to_string(i) + " case " + std::to_string(i % 8);
        // The strict comparison gives false both for case 2 (0.25 > 0.25) and for the NaN of case
        // 6, so both keep their stored position.
        const bool moved = (x.position - x.storedPosition).squaredNorm() > kThreshold;
        const Vector3f position = moved ? x.position : x.storedPosition;
        EXPECT_EQ(0, std::memcmp(&positions[3 * i], position.data(), 12)) << what;
        // Without a rebuild the whole dirty byte must survive, including the 2 of case 0, and the
        // outputs keep their -5.
        if (!x.rebuild) {
          EXPECT_EQ(x.dirty, dirty[i]) << what;
          EXPECT_EQ(-5, world[16 * i]) << what;
          EXPECT_EQ(-5, bounds[4 * i + 3]) << what;
          // The counter sums all four getters; three matches one read each of position, rotation
          // and scale, with no fetch of localToWorld.
          if (i % 8 == 0) EXPECT_EQ(3, calls[i].load()) << what;
          continue;
        }
        EXPECT_EQ(0, dirty[i]) << what;
        if (i % 8 == 5) EXPECT_EQ(0, std::memcmp(&scales[3 * i], x.scale.data(), 12)) << what;
        if (i % 8 == 4) EXPECT_EQ(0, std::memcmp(&rotations[4 * i], x.rotation.coeffs().data(), 16)) << what;
        Matrix4f w;
        if (x.matrixSource == 1) {
          w = x.localToWorld * Rotation4(kDecalAxis);
        } else {
          // This path has no scale: the reported scale can trigger a rebuild but does not enter
          // the matrix.
          w = Rotation4(x.rotation * kDecalAxis);
          w.col(3).head<3>() = position;
        }
        ExpectNearMatrix(w, &world[16 * i], what + " world");
        const Matrix4f d = w * x.local;
        ExpectNearMatrix(d, &decal[16 * i], what + " decal");
        // The first three columns are the images of the unit cube's edges, so half their sum leads
        // from the centre to the corner (0.5, 0.5, 0.5). The sphere spans that corner and its
        // opposite: edges 2, 2 and 1 along the axes give half = (1, 1, 0.5) and radius 1.5.
        const Vector4f half = 0.5f * (d.col(0) + d.col(1) + d.col(2));
        const Vector4f lo = d.col(3) - half, hi = d.col(3) + half;
        const Vector3f centre = ((lo + hi) * 0.5f).head<3>();
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(centre[c], bounds[4 * i + c], 1e-4f) << what;
        EXPECT_NEAR(0.5f * (hi - lo).norm(), bounds[4 * i + 3], 1e-4f) << what;
      }
    }
  }
}

// By default every projector passes once visited: layer 0 with a full mask, centred on the camera,
// limit 10 + 2 = 12. A test fills visit and then changes only what it examines.
struct CullScene {
  int n;
  std::vector<uint8_t> draw;
  std::vector<float> matrices, distances, pair, quad, fade, bounds;
  std::vector<int32_t> layers, ids, visit;
  Vector3f camera{0, 0, 0};
  uint32_t mask = 0xffffffffu;
  float maxDistance = 1000;
  explicit CullScene(int count) : n(count), draw(64 * count), matrices(16 * count), distances(2 * count),
      pair(2 * count), quad(4 * count), fade(count), bounds(4 * count), layers(count), ids(count) {
    for (int d = 0; d < count; ++d) {
      // Each value encodes its projector and element, so a copy from the wrong source shows up.
      // These bytes repeat after 256 projectors; the ids do not.
      for (int b = 0; b < 64; ++b) draw[64 * d + b] = static_cast<uint8_t>(d + b);
      for (int c = 0; c < 16; ++c) matrices[16 * d + c] = d + c * 0.01f;
      pair[2 * d] = d * 0.5f, pair[2 * d + 1] = -d * 0.5f;
      for (int c = 0; c < 4; ++c) quad[4 * d + c] = 100.0f * c + d;
      fade[d] = 0.75f;
      ids[d] = 5000 + d;
      distances[2 * d] = 10, distances[2 * d + 1] = 0.5f;
      bounds[4 * d + 3] = 2;
    }
  }
};

struct CullOut {
  std::vector<uint8_t> draw;
  std::vector<float> decal;
  std::vector<int32_t> ids, chunks;
  int32_t chunkCount = -1;
};

CullOut RunCull(CullScene& s) {
  CullOut o;
  // The outputs have room beyond n entries, so the slot after the last survivor can be checked
  // even if all pass. For n = 700 the chunk array holds four pairs, while at most three are
  // needed.
  o.draw.assign(64 * s.n + 64, 0xEE);
  o.decal.assign(16 * s.n + 16, -3);
  o.ids.assign(s.n + 1, -3);
  o.chunks.assign(2 * (s.n / 250 + 2), -3);
  JobRecord r;
  r.Set(0, s.draw.data()).Set(16, s.matrices.data()).Set(48, s.distances.data()).Set(64, s.pair.data());
  r.Set(80, s.quad.data()).Set(96, s.layers.data()).Set(128, s.fade.data()).Set(144, s.bounds.data());
  r.Set(160, s.ids.data()).Set(176, s.camera.x()).Set(180, s.camera.y()).Set(184, s.camera.z());
  r.Set(200, s.mask).Set(208, s.visit.data()).Set(224, static_cast<int32_t>(s.visit.size())).Set(228, s.maxDistance);
  r.Set(232, o.draw.data()).Set(248, o.decal.data()).Set(264, o.ids.data()).Set(280, o.chunks.data());
  r.Set(296, &o.chunkCount);
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(RenderingTest::Single(JobId::DecalCullJob, r.bytes).aborts.empty());
  return o;
}

TEST_F(DecalsTest, CullKeepsEnabledLayersWithinDistanceWithTheirFade) {
  constexpr int kN = 700;
  for (const flare::VariantTable* variant : Variants()) {
    // NaN means no global limit: each projector's own distance then applies alone.
    for (float maxDistance : {25.0f, NAN}) {
      Use(*variant);
      std::mt19937 rng(5);
      std::uniform_real_distribution<float> u(-1, 1), u01(0, 1);
      CullScene s(kN);
      s.camera = Vector3f(1, 2, 3);
      // Enables layers 0-7, 16-19 and 24-27, half of the 32, so both outcomes of the layer check
      // occur often.
      s.mask = 0x0f0f00ffu;
      s.maxDistance = maxDistance;
      for (int d = 0; d < kN; ++d) {
        s.layers[d] = static_cast<int32_t>(rng());
        for (int c = 0; c < 3; ++c) s.bounds[4 * d + c] = 40 * u(rng);
        s.bounds[4 * d + 3] = 3 * u01(rng);
        s.distances[2 * d] = 10 + 30 * u01(rng);
        s.distances[2 * d + 1] = u01(rng);
        s.fade[d] = u01(rng);
      }
      // 13 and 700 share no factor, so this visits 650 distinct projectors out of order and leaves
      // 50 out. Survivors must appear in visit order.
      for (int k = 0; k < 650; ++k) s.visit.push_back((k * 13) % kN);
      const CullOut o = RunCull(s);
      int j = 0;
      for (int32_t d : s.visit) {
        if (!((s.mask >> (s.layers[d] & 31)) & 1)) continue;
        const float dist = (s.camera - Vector3f(&s.bounds[4 * d])).norm();
        const float own = s.distances[2 * d];
        // The radius is added after the minimum: own distance 30, maximum 25 and radius 2 give a
        // limit of 27.
        const float limit = (std::isnan(maxDistance) ? own : std::min(own, maxDistance)) + s.bounds[4 * d + 3];
        if (dist > limit) continue;
        // Full strength holds up to the start fraction of the limit, then falls linearly to zero.
        // With limit 27 and start 0.5 the fade begins at 13.5, and at 20.25 it is 6.75 / 13.5 =
        // 0.5.
        const float fade = std::clamp((limit - dist) / ((1 - s.distances[2 * d + 1]) * limit), 0.0f, 1.0f);
        ASSERT_LT(j, kN);
        EXPECT_EQ(0, std::memcmp(&o.draw[64 * j], &s.draw[64 * d], 64));
        EXPECT_EQ(s.ids[d], o.ids[j]);
        for (int c = 0; c < 3; ++c) {
          // Only the upper 3x3 of the matrix is kept. The freed fourth row takes the first three
          // quad values, and the last column takes the fade, the pair and the fourth quad value.
          for (int e = 0; e < 3; ++e) EXPECT_EQ(s.matrices[16 * d + 4 * c + e], o.decal[16 * j + 4 * c + e]);
          EXPECT_EQ(s.quad[4 * d + c], o.decal[16 * j + 4 * c + 3]);
        }
        EXPECT_NEAR(fade * s.fade[d], o.decal[16 * j + 12], 1e-5f) << variant->name << " " << d;
        EXPECT_EQ(s.pair[2 * d], o.decal[16 * j + 13]);
        EXPECT_EQ(s.pair[2 * d + 1], o.decal[16 * j + 14]);
        EXPECT_EQ(s.quad[4 * d + 3], o.decal[16 * j + 15]);
        ++j;
      }
      // Guards against a scene in which nearly everything is culled and the loop above checks next
      // to nothing.
      ASSERT_GT(j, 10);
      EXPECT_EQ(-3, o.ids[j]) << variant->name;
      std::vector<int32_t> chunks;
      // Chunks are half-open begin and end pairs over the survivors: 300 of them would give 0,
      // 250, 250, 300.
      for (int b = 0; b < j; b += 250) chunks.insert(chunks.end(), {b, std::min(b + 250, j)});
      EXPECT_EQ(static_cast<int>(chunks.size() / 2), o.chunkCount);
      EXPECT_EQ(chunks, std::vector<int32_t>(o.chunks.begin(), o.chunks.begin() + chunks.size()));
    }
  }
}

struct ChunkCase {
  int visible;
  std::vector<int32_t> chunks;
};

TEST_F(DecalsTest, ChunksOfAtMost250) {
  // Covers no survivors (no chunk at all), exact multiples of 250 (no empty trailing chunk) and
  // one over (a last chunk of one).
  const ChunkCase cases[] = {{0, {}}, {1, {0, 1}}, {250, {0, 250}}, {251, {0, 250, 250, 251}}, {500, {0, 250, 250, 500}}};
  for (const flare::VariantTable* variant : Variants()) {
    for (const ChunkCase& c : cases) {
      Use(*variant);
      CullScene s(600);
      for (int d = 0; d < 600; ++d) {
        // All 600 are visited in each case, so the chunks must follow the number that survive, not
        // the number visited.
        s.visit.push_back(d);
        s.bounds[4 * d] = d < c.visible ? 1.0f : 100.0f;  // the others lie beyond their 12
      }
      const CullOut o = RunCull(s);
      EXPECT_EQ(static_cast<int>(c.chunks.size() / 2), o.chunkCount) << variant->name << " " << c.visible;
      EXPECT_EQ(c.chunks, std::vector<int32_t>(o.chunks.begin(), o.chunks.begin() + c.chunks.size()));
    }
  }
}

TEST_F(DecalsTest, FadeIsZeroAtTheLimitAndOneAtTheCentre) {
  for (const flare::VariantTable* variant : Variants()) {
    Use(*variant);
    CullScene s(3);
    s.visit = {0, 1, 2};
    // Culling is strict, so a distance equal to the limit is kept, with fade (12 - 12) / 6 = 0.
    s.bounds[0] = 12;  // exactly at its limit: min(10, 1000) + 2
    // Here the fade is 12 / (1 * 12) = 1, so the projector's own factor of 0.75 comes through
    // unchanged.
    s.distances[3] = 0;  // projector 1 at the camera with fade start 0
    s.layers[2] = 32 + 5;  // layer 5 (modulo 32), disabled
    s.mask = ~(1u << 5);
    const CullOut o = RunCull(s);
    ASSERT_EQ(1, o.chunkCount) << variant->name;
    EXPECT_EQ((std::vector<int32_t>{0, 2}), std::vector<int32_t>(o.chunks.begin(), o.chunks.begin() + 2));
    EXPECT_EQ(0.0f, o.decal[12]);
    EXPECT_EQ(0.75f, o.decal[16 + 12]);
    // Projector 2 is within range, so only its layer can drop it; the third slot keeping -3 shows
    // that nothing was written for it.
    EXPECT_EQ((std::vector<int32_t>{5000, 5001, -3}), std::vector<int32_t>(o.ids.begin(), o.ids.begin() + 3));
  }
}

}  // namespace
}  // namespace rendertest
