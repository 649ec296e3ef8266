// Instance transform upload against Eigen references (packed matrices, world boxes, spheres and
// the determinant's sign), the update and mirrored bits of instances that share 64-bit words
// across ranges on 8 workers, ranges longer than one 64-item mask, and the parameter row copies.
#include <Eigen/Dense>
#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

using Eigen::Matrix4f;
using Eigen::Vector3f;

// Marks an empty item. It is no valid index into handleToDense, so RunAndCheck skips it before any
// lookup.
constexpr uint32_t kNoInstance = 0xFFFFFFFFu;

// Items, instances and renderers as the player keeps them: item k names handle h, the handle its
// dense index, the dense index a shared handle, and that its renderer's shared slot.
struct Scene {
  int32_t items;
  std::vector<uint32_t> handles;
  std::vector<Matrix4f> matrices, second;
  // Hops are followed left to right: handleToDense[h] gives p, denseToShared[p] gives a shared
  // handle, and sharedToSlot of that gives the slot used for localBounds and sharedFlags.
  std::vector<int32_t> handleToDense, denseToShared, sharedToSlot;
  // These point into handleToDense and sharedToSlot. A copied Scene still points at the storage of
  // the one it was copied from, so a copy serves as a snapshot of the plain vectors, not as input
  // for a run.
  ListRecord handleList{}, sharedList{};
  std::vector<float> localBounds;  // 6 per slot
  // Two bytes per slot, of which NoUpdate reads the first.
  std::vector<uint8_t> sharedFlags;
  // One bit per dense index, not per item: p = 70 is bit 6 of word 1.
  std::vector<uint64_t> mirrored, update;
  // Six floats per dense index, centre then extents; the out vectors below are indexed by upload
  // slot instead.
  std::vector<float> worldBounds;
  // outputs
  int32_t counter = 0;
  std::vector<uint32_t> outHandles;
  std::vector<float> outMatrices, outSpheres;

  Scene(int32_t n, uint32_t seed) : items(n) {
    std::mt19937 rng(seed);
    // Eigen's Random draws from std::rand, so seeding rng alone would not make the matrices
    // repeatable.
    std::srand(seed);  // Eigen's Random
    std::uniform_real_distribution<float> u(-1, 1);
    const int32_t slots = 7;
    // Dense indices shuffled, so that items of different ranges share bit words.
    handleToDense.resize(n);
    std::iota(handleToDense.begin(), handleToDense.end(), 0);
    std::shuffle(handleToDense.begin(), handleToDense.end(), rng);
    // Shared handles run from 100 to 106, so they cannot be mistaken for slots 0 to 6.
    for (int32_t p = 0; p < n; ++p) denseToShared.push_back(100 + static_cast<int32_t>(rng() % slots));
    sharedToSlot.assign(100 + slots, -1);
    // Reversed, so handle 100 maps to slot 6 and handle 106 to slot 0; subtracting 100 does not
    // give the slot in general.
    for (int32_t s = 0; s < slots; ++s) sharedToSlot[100 + s] = slots - 1 - s;
    handleList.items = handleToDense.data();
    handleList.length = n;
    sharedList.items = sharedToSlot.data();
    sharedList.length = static_cast<int32_t>(sharedToSlot.size());
    for (int32_t s = 0; s < slots; ++s) {
      for (int a = 0; a < 3; ++a) localBounds.push_back(4 * u(rng));
      // Extents lie between 0.5 and 2.5. They must stay positive for the box and radius formulas
      // in RunAndCheck.
      for (int a = 0; a < 3; ++a) localBounds.push_back(1.5f + u(rng));
      sharedFlags.push_back(s == 2 ? 2 : (s == 5 ? 3 : 1));  // bit 1 of byte 0: never an update bit
      sharedFlags.push_back(0xFF);
    }
    for (int32_t k = 0; k < n; ++k) {
      // Items 4, 15, 26 and so on are empty: 27 of 300, which leaves 273 that can go up.
      handles.push_back(k % 11 == 4 ? kNoInstance : static_cast<uint32_t>(k));
      Matrix4f m = Matrix4f::Identity();
      Eigen::Matrix3f r;
      // Redraws nearly singular matrices, so that rounding cannot flip the determinant's sign and
      // with it the expected mirrored bit.
      do r = Eigen::Matrix3f::Random() * 2; while (std::fabs(r.determinant()) < 0.05f);
      m.topLeftCorner<3, 3>() = r;
      m.block<3, 1>(0, 3) = Vector3f::Random() * 50;
      matrices.push_back(m);
      second.push_back(Matrix4f::Random());
    }
    // Bits start out random, so a run meets both states and a lost neighbour bit in a shared word
    // shows. 300 instances take 5 words.
    for (auto* bits : {&mirrored, &update})
      for (int32_t w = 0; w < (n + 63) / 64; ++w) bits->push_back((uint64_t{rng()} << 32) | rng());
    worldBounds.assign(6 * static_cast<size_t>(n), -7.0f);
    outHandles.assign(n, 0xABABABABu);
    // Room for 24 floats per item, the larger of the two strides; a run without uploadAll uses 12
    // per slot.
    outMatrices.assign(24 * static_cast<size_t>(n), -9.0f);
    outSpheres.assign(4 * static_cast<size_t>(n), -9.0f);
  }
  int32_t Slot(uint32_t h) const { return sharedToSlot[denseToShared[handleToDense[h]]]; }
  bool NoUpdate(uint32_t h) const { return (sharedFlags[2 * Slot(h)] & 2) != 0; }
  static bool Bit(const std::vector<uint64_t>& w, int32_t p) { return (w[p >> 6] >> (p & 63)) & 1; }

  // The record points at this Scene's own vectors and counter. The Scene must outlive the run, its
  // vectors must not be reallocated after this call, and a second run goes on from the slot where
  // the first stopped.
  JobRecord Record(bool uploadAll, bool spheres) {
    JobRecord r;
    r.Set<uint8_t>(0, uploadAll).Set<uint8_t>(1, spheres).Set(8, handles.data()).Set(24, matrices.data());
    r.Set(40, second.data()).Set(56, &counter).Set(80, &sharedList).Set(152, localBounds.data());
    r.Set(168, sharedFlags.data()).Set(264, &handleList).Set(288, denseToShared.data()).Set(312, mirrored.data());
    r.Set(336, worldBounds.data()).Set(376, update.data()).Set(488, outHandles.data()).Set(504, outMatrices.data());
    r.Set(520, outSpheres.data());
    return r;
  }
};
// The job gets matrices.data() as raw floats, so there must be no padding between matrices.
static_assert(sizeof(Matrix4f) == 64);

// The top three rows of m, column by column.
std::vector<float> Packed(const Matrix4f& m) {
  // The bottom row is dropped, leaving 12 floats with the translation in the last three.
  std::vector<float> out;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 3; ++r) out.push_back(m(r, c));
  return out;
}

class InstanceUploadTest : public RenderingTest {
 protected:
  // Runs the upload and checks every written slot against Eigen; returns the handles uploaded.
  static std::multiset<uint32_t> RunAndCheck(Scene& sc, bool uploadAll, bool spheres, host::RunOptions options) {
    // The job changes the bits it decides by, so the expected set and the untouched entries have
    // to be judged against a copy taken first.
    const Scene before = sc;
    JobRecord r = sc.Record(uploadAll, spheres);
    const int32_t start = sc.counter;
    Parallel(JobId::InstanceTransformUploadJob, r.bytes, sc.items, options);
    // Multisets, so that a handle uploaded twice fails the comparison, which a set would hide.
    std::multiset<uint32_t> expected, got;
    for (int32_t k = 0; k < sc.items; ++k) {
      const uint32_t h = sc.handles[k];
      if (h == kNoInstance) continue;
      // uploadAll takes each non-empty item. Otherwise an instance goes up when its renderer lacks
      // flag 2 and its update bit was still clear.
      if (uploadAll || (!sc.NoUpdate(h) && !Scene::Bit(before.update, sc.handleToDense[h]))) expected.insert(h);
    }
    EXPECT_EQ(sc.counter - start, static_cast<int32_t>(expected.size()));
    const int stride = uploadAll ? 24 : 12;
    std::set<int32_t> uploadedDense;
    // Ranges may reserve slots in any order, so the check goes from slot to handle and never
    // expects item order.
    for (int32_t slot = start; slot < sc.counter; ++slot) {
      const uint32_t h = sc.outHandles[slot];
      got.insert(h);
      const int32_t k = static_cast<int32_t>(h);  // item k holds handle k
      const int32_t p = sc.handleToDense[h];
      uploadedDense.insert(p);
      const Matrix4f& m = sc.matrices[k];
      std::vector<float> want = Packed(m);
      if (uploadAll) {
        const std::vector<float> b = Packed(sc.second[k]);
        want.insert(want.end(), b.begin(), b.end());
      }
      // Slots count from the start of the buffer, not of this run: slot 2 with stride 12 begins at
      // float 24.
      const float* packed = &sc.outMatrices[stride * slot];
      // Matrices are copied rather than computed, hence exact equality.
      EXPECT_EQ(std::vector<float>(packed, packed + stride), want) << "slot " << slot;
      const float* local = &sc.localBounds[6 * sc.Slot(h)];
      const Vector3f centre = m.topLeftCorner<3, 3>() * Vector3f(local[0], local[1], local[2]) + m.block<3, 1>(0, 3);
      // Absolute values give the box around the transformed box: a matrix row (-1, 2, 0) with
      // extents (1, 2, 2) yields 1 + 4 = 5.
      const Vector3f extents = m.topLeftCorner<3, 3>().cwiseAbs() * Vector3f(local[3], local[4], local[5]);
      for (int a = 0; a < 3; ++a) {
        // The added 1 keeps the tolerance usable when a centre lies near zero.
        EXPECT_NEAR(sc.worldBounds[6 * p + a], centre[a], 1e-4f * (1 + std::fabs(centre[a])));
        EXPECT_NEAR(sc.worldBounds[6 * p + 3 + a], extents[a], 1e-4f * (1 + extents[a]));
        if (spheres) {
          EXPECT_EQ(sc.outSpheres[4 * slot + a], sc.worldBounds[6 * p + a]);
        }
      }
      if (spheres) {
        // The radius is the length of the world extents, half the box's diagonal. A purely
        // relative tolerance works because the extents are well above zero.
        EXPECT_NEAR(sc.outSpheres[4 * slot + 3], extents.norm(), 1e-4f * extents.norm());
      }
      // An uploaded instance ends with its bit set, unless flag 2 is on its renderer; that happens
      // under uploadAll, and then the bit must be clear.
      EXPECT_EQ(Scene::Bit(sc.update, p), !sc.NoUpdate(h)) << "update bit of " << p;
      // uploadAll leaves this bit alone; the other mode derives it from the sign of the
      // determinant.
      const bool mirrored = uploadAll ? Scene::Bit(before.mirrored, p) : m.topLeftCorner<3, 3>().determinant() < 0;
      EXPECT_EQ(Scene::Bit(sc.mirrored, p), mirrored) << "mirrored bit of " << p;
    }
    EXPECT_EQ(got, expected);
    // Instances not uploaded keep their bits and bounds; slots past the reservation stay untouched.
    for (int32_t p = 0; p < sc.items; ++p) {
      // p runs over each dense index, so entries belonging to empty items are checked here too.
      if (uploadedDense.count(p)) continue;
      EXPECT_EQ(Scene::Bit(sc.update, p), Scene::Bit(before.update, p));
      EXPECT_EQ(Scene::Bit(sc.mirrored, p), Scene::Bit(before.mirrored, p));
      EXPECT_EQ(sc.worldBounds[6 * p], before.worldBounds[6 * p]);
    }
    for (int32_t slot = sc.counter; slot < sc.items; ++slot) EXPECT_EQ(sc.outHandles[slot], 0xABABABABu);
    return got;
  }
};

TEST_F(InstanceUploadTest, UploadsMatchEigenOnAnySplitAndASecondRunUploadsNothing) {
  struct Case {
    const char* what;
    host::RunOptions options;
  };
  host::RunOptions one;  // one range of 300 items: several 64-item masks
  host::RunOptions split;
  split.workers = 8;
  // Random splits place instances that share a 64-bit word in different ranges, which puts the bit
  // updates under contention.
  split.policy = host::RangePolicy::RandomSplits;
  split.seed = 5;
  const Case cases[] = {{"one range", one}, {"8 workers", split}};
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (const Case& c : cases) {
      for (bool uploadAll : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (uploadAll ? " uploadAll " : " ") + variant->name);
        // A fresh Scene from the same seed gives each case equal input and a counter at 0.
        Scene sc(300, 11);
        RunAndCheck(sc, uploadAll, true, c.options);
        const int32_t after = sc.counter;
        // Repeating an uploadAll run would send the 273 instances again and need 546 slots where
        // the outputs hold 300.
        if (!uploadAll) {
          // Every instance that could go up now has its update bit: nothing more to do.
          RunAndCheck(sc, false, false, c.options);
          EXPECT_EQ(sc.counter, after);
        }
      }
    }
  }
}

TEST_F(InstanceUploadTest, VariantsWriteTheSameBytes) {
  if (Variants().size() < 2) GTEST_SKIP() << "no avx2 here";
  std::vector<std::vector<float>> outputs;
  for (const auto* variant : Variants()) {
    Use(*variant);
    Scene sc(200, 3);
    JobRecord r = sc.Record(false, true);
    Parallel(JobId::InstanceTransformUploadJob, r.bytes, sc.items);
    // Whole buffers are joined, fill values included, so a stray write by one variant shows as
    // well. Slots are compared by position, which needs both variants to hand them out in the same
    // order.
    std::vector<float> all = sc.outMatrices;
    all.insert(all.end(), sc.worldBounds.begin(), sc.worldBounds.end());
    all.insert(all.end(), sc.outSpheres.begin(), sc.outSpheres.end());
    outputs.push_back(all);
  }
  // Compares bits, so even 0 against -0 counts as a difference.
  EXPECT_EQ(0, std::memcmp(outputs[0].data(), outputs[1].data(), outputs[0].size() * sizeof(float)));
}

TEST_F(InstanceUploadTest, NamedCases) {
  for (const auto* variant : Variants()) {
    Use(*variant);
    SCOPED_TRACE(variant->name);
    // One instance: a negated x axis, extents (1, 2, 2), its update bit clear.
    Scene sc(2, 1);
    sc.handles = {kNoInstance, 1};
    sc.matrices[1] = Matrix4f::Identity();
    sc.matrices[1](0, 0) = -1;
    const int32_t slot = sc.Slot(1);
    // Clears flag 2, without which the first run would skip the instance.
    sc.sharedFlags[2 * slot] = 0;
    const float local[6] = {0, 0, 0, 1, 2, 2};
    std::copy(local, local + 6, &sc.localBounds[6 * slot]);
    sc.update[0] = 0;
    sc.mirrored[0] = 0;
    JobRecord r = sc.Record(false, true);
    Parallel(JobId::InstanceTransformUploadJob, r.bytes, 2);
    const int32_t p = sc.handleToDense[1];
    EXPECT_EQ(sc.counter, 1);  // the empty item takes no slot
    EXPECT_EQ(sc.outHandles[0], 1u);
    // The negated axis does not change the extents, so the radius is sqrt(1 + 4 + 4) = 3.
    EXPECT_EQ(sc.outSpheres[3], 3.0f);
    EXPECT_TRUE(Scene::Bit(sc.mirrored, p));
    EXPECT_TRUE(Scene::Bit(sc.update, p));
    // With uploadAll a renderer whose shared flag 2 is set goes up and its bit is cleared; the
    // mirrored bit is left as it was.
    sc.sharedFlags[2 * slot] = 2;
    // The determinant is now positive. A mirrored bit that stays set below therefore shows that
    // uploadAll did not recompute it.
    sc.matrices[1] = Matrix4f::Identity();
    JobRecord all = sc.Record(true, false);
    Parallel(JobId::InstanceTransformUploadJob, all.bytes, 2);
    // The counter was not reset, so this upload takes slot 1 after the first run's slot 0.
    EXPECT_EQ(sc.counter, 2);
    EXPECT_FALSE(Scene::Bit(sc.update, p));
    EXPECT_TRUE(Scene::Bit(sc.mirrored, p));
  }
}

TEST_F(InstanceUploadTest, ParameterRowsGoToTheComponentsPlace) {
  for (const auto* variant : Variants()) {
    Use(*variant);
    for (bool gather : {false, true}) {
      SCOPED_TRACE(std::string(gather ? "gather " : "") + variant->name);
      // The stride exceeds the row width, so two words after each row must keep their fill.
      const int32_t rows = 40, rowWords = 3, stride = 5;
      std::vector<uint32_t> source(rows * rowWords);
      std::iota(source.begin(), source.end(), 1000u);
      std::vector<int32_t> sourceRow(rows);
      // 7 and 40 share no factor, so this is a permutation: row 0 reads source row 3, row 1 reads
      // row 10.
      for (int32_t k = 0; k < rows; ++k) sourceRow[k] = (7 * k + 3) % rows;
      // The record selects component 1, whose rows start at word 11; using another entry would
      // write from word 0.
      std::vector<int32_t> offsets = {0, 11, 0};
      std::vector<uint32_t> destination(11 + rows * stride + 8, 0xEEEEEEEEu);
      JobRecord r;
      r.Set<uint8_t>(0, gather).Set<int32_t>(4, 1).Set<int32_t>(8, rowWords).Set<int32_t>(12, stride);
      r.Set(16, offsets.data()).Set(32, sourceRow.data()).Set(48, source.data()).Set(64, destination.data());
      host::RunOptions options;
      options.workers = 4;
      options.policy = host::RangePolicy::RandomSplits;
      Parallel(JobId::UploadInstanceParamsJob, r.bytes, rows, options);
      std::vector<uint32_t> want(destination.size(), 0xEEEEEEEEu);
      // With gather, k = 1 and w = 2 expect word 18 to hold source[32] = 1032; without it,
      // source[5] = 1005.
      for (int32_t k = 0; k < rows; ++k)
        for (int32_t w = 0; w < rowWords; ++w)
          want[11 + k * stride + w] = source[(gather ? sourceRow[k] : k) * rowWords + w];
      // Comparing the whole buffer also covers the 11 words in front, the gaps between rows and
      // the 8 words behind.
      EXPECT_EQ(destination, want);
    }
  }
}

}  // namespace
}  // namespace rendertest
