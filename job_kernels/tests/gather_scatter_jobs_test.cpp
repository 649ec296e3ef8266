// Gathers and scatters in both variants on 8 workers: each job against an index-by-index
// reference, with negative, last and out-of-range indices (a gather writes 0, a scatter skips the
// update) and guard zones around every output; the scatter reductions with repeated targets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "guarded_buffer.h"
#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using tensortest::Guarded;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

class GatherScatterJobs : public tensortest::TensorJobs {};

// Wrapped index, or -1 when it lies outside [0, n).
int64_t Wrap(int32_t h, int32_t n) {
  // A negative index gets the axis length added once and is then range-checked, so with n = 5, -1
  // becomes 4 and -5 becomes 0, while -6 gives -1 and is rejected like 5 is.
  const int64_t w = h < 0 ? int64_t(h) + n : h;
  return w >= 0 && w < n ? w : -1;
}
// The index list every gather and scatter meets: first, last, negative, past the end, far out.
const std::vector<int32_t> kIndexValues = {0, 4, -1, -5, 5, -6, 2, 1000000, INT32_MIN, 3};

// Words are distinct and never 0, so a copy from the wrong element shows up, and so does a 0
// written in place of real data or the reverse.
uint32_t DataWord(int64_t i) { return 0x10000u + uint32_t(i); }

TEST_F(GatherScatterJobs, GatherCopiesSlicesAndZeroesBadIndices) {
  const int32_t outer = 3, axis = 5, inner = 4, count = int32_t(kIndexValues.size());
  std::vector<uint32_t> data(outer * axis * inner);
  for (size_t i = 0; i < data.size(); ++i) data[i] = DataWord(i);
  std::vector<uint32_t> want(outer * count * inner);
  for (int32_t p = 0; p < int32_t(want.size()); ++p) {
    // Splits the flat output position of [outer][count][inner] into its coordinates. For p = 49: f
    // = 1, k = 2, o = 1; index value -1 wraps to 4, so the source is data[(1 * 5 + 4) * 4 + 1] =
    // data[37].
    const int32_t f = p % inner, k = (p / inner) % count, o = p / inner / count;
    const int64_t w = Wrap(kIndexValues[k], axis);
    want[p] = w < 0 ? 0 : data[(o * axis + w) * inner + f];
  }
  for (const VariantPair& v : Variants())
    for (const Split& s : Splits()) {
      // A new buffer per run starts filled with the guard word, so an element the job leaves
      // unwritten differs from the reference instead of keeping a right answer from the previous
      // run.
      Guarded<uint32_t> out(want.size());
      // The job reads this struct through a bare pointer, so the order and types of its fields are
      // the contract; the compiler cannot catch a swapped pair.
      struct { const void* data; const void* indices; void* out; int32_t axisLength, inner, indexCount; } rec{
          data.data(), kIndexValues.data(), out.data(), axis, inner, count};
      Run(v, JobId::GatherJob, &rec, int32_t(want.size()), s);
      EXPECT_EQ(out.Values(), want) << tensortest::Describe(v, s);
      EXPECT_TRUE(out.GuardsIntact());
    }
}

// GatherElements over data [2][5][3] along axis 1, indices [2][count][3]: the fast record and the
// general one (axis 1 of rank 3) give the same reference.
TEST_F(GatherScatterJobs, GatherElementsFastAndGeneral) {
  const int32_t outer = 2, axis = 5, inner = 3, count = int32_t(kIndexValues.size());
  std::vector<uint32_t> data(outer * axis * inner);
  for (size_t i = 0; i < data.size(); ++i) data[i] = DataWord(i);
  const int32_t n = outer * count * inner;
  std::vector<int32_t> indices(n);
  // Here each element has its own index, unlike a gather, where a whole slice shares one. The p /
  // 5 term shifts the repeating pattern, and over the 60 positions all ten index values occur.
  for (int32_t p = 0; p < n; ++p) indices[p] = kIndexValues[(p * 7 + p / 5) % count];
  std::vector<uint32_t> want(n);
  for (int32_t p = 0; p < n; ++p) {
    const int64_t w = Wrap(indices[p], axis);
    // Only the outer and inner coordinates of p carry over to the source; its place along the
    // indexed axis is replaced by w. For p = 31 the index is -5, which wraps to 0, so the source
    // is data[(1 * 5 + 0) * 3 + 1] = data[16].
    want[p] = w < 0 ? 0 : data[(p / (count * inner) * axis + w) * inner + p % inner];
  }
  for (const VariantPair& v : Variants())
    for (const Split& s : Splits()) {
      Guarded<uint32_t> fast(n), general(n);
      // outerDivisor is the number of output elements per outer step, 10 * 3 = 30, so dividing a
      // flat position by it yields the outer coordinate.
      struct { int32_t axisLength, dataInner, inner, outerDivisor; const void* data; const void* indices; void* out; } f{
          axis, inner, inner, count * inner, data.data(), indices.data(), fast.data()};
      Run(v, JobId::GatherElementsFastJob, &f, n, s);
      // The general record spells the same layout as strides in elements, filled from slot 0: {30,
      // 3, 1} for indices and output, {15, 3, 1} for the data. The slots beyond the rank stay 0.
      struct {
        int32_t axisLength, axis, rank, outStrides[8], dataStrides[8], unused;
        const void* data; const void* indices; void* out;
      } g{axis, 1, 3, {count * inner, inner, 1}, {axis * inner, inner, 1}, 0, data.data(), indices.data(), general.data()};
      Run(v, JobId::GatherElementsJob, &g, n, s);
      EXPECT_EQ(fast.Values(), want) << tensortest::Describe(v, s);
      EXPECT_EQ(general.Values(), want) << tensortest::Describe(v, s);
      EXPECT_TRUE(fast.GuardsIntact() && general.GuardsIntact());
    }
}

// Dimensions sit at the end of the eight slots, not at the start as in the stride arrays of the
// GatherElements record; the unused leading slots are 0.
struct ShapeRecord {
  int32_t rank, shape[8], strides[8];
};
// Builds the dense row-major descriptor. Shape({2, 4, 3}) puts 2, 4, 3 in shape[5..7] and 12, 3, 1
// in strides[5..7]. More than eight dimensions would index before the arrays.
ShapeRecord Shape(std::vector<int32_t> dims) {
  ShapeRecord r{};
  r.rank = int32_t(dims.size());
  int32_t stride = 1;
  // Goes from the innermost axis outwards because a stride is the product of the dimensions inside
  // it.
  for (int a = r.rank - 1; a >= 0; --a) {
    r.shape[8 - r.rank + a] = dims[a];
    r.strides[8 - r.rank + a] = stride;
    stride *= dims[a];
  }
  return r;
}

// data [2][4][3] with one batch axis and index tuples of depth 1 (rows of slices), and with no
// batch axis and depth 3 (single elements).
TEST_F(GatherScatterJobs, GatherNDSlicesAndElements) {
  std::vector<uint32_t> data(24);
  for (size_t i = 0; i < data.size(); ++i) data[i] = DataWord(i);
  // The last entry of indexDims is the tuple depth. outDims is the rest of indexDims followed by
  // the data axes that neither the batch nor the tuple covers: {2, 3} plus {3} in the first case,
  // {5} plus nothing in the second.
  struct Case {
    int32_t batchDims, depth;
    std::vector<int32_t> indexDims, outDims, indices;
  };
  const Case cases[] = {
      {1, 1, {2, 3, 1}, {2, 3, 3}, {-1, 0, 7, 2, -4, INT32_MIN}},
      {0, 3, {5, 3}, {5}, {1, 3, 2, -1, -1, -1, 0, 4, 0, -2, 0, 1, 1, -5, 0}},
  };
  for (const Case& c : cases) {
    const ShapeRecord out = Shape(c.outDims), dat = Shape({2, 4, 3}), idx = Shape(c.indexDims);
    const int32_t n = [&] { int32_t m = 1; for (int32_t d : c.outDims) m *= d; return m; }();
    // The reference has its own copy of the data's dimensions and strides, so a mistake in Shape
    // appears as a mismatch rather than on both sides.
    const int32_t dims[3] = {2, 4, 3}, strides[3] = {12, 3, 1};
    std::vector<uint32_t> want(n);
    for (int32_t p = 0; p < n; ++p) {
      // output coordinates, outermost first
      std::vector<int32_t> co(c.outDims.size());
      for (int a = int(co.size()) - 1, q = p; a >= 0; --a) { co[a] = q % c.outDims[a]; q /= c.outDims[a]; }
      int64_t row = 0;
      // Flattens the leading index coordinates, leaving out the tuple axis; multiplying by the
      // depth then gives the tuple's first component. In the first case p = 13 has coordinates (1,
      // 1, 1), row 4 and index -4, which wraps to 0, so the source is data[12 + 0 + 1] = data[13].
      for (size_t a = 0; a + 1 < c.indexDims.size(); ++a) row = row * c.indexDims[a] + co[a];
      row *= c.depth;
      int64_t off = 0;
      bool ok = true;
      for (int a = 0; a < c.batchDims; ++a) off += co[a] * strides[a];
      for (int k = 0; k < c.depth; ++k) {
        const int64_t w = Wrap(c.indices[row + k], dims[c.batchDims + k]);
        // One bad component spoils the whole tuple. off still takes in the -1 and is then
        // meaningless, which is harmless because it is read only when ok holds.
        ok = ok && w >= 0;
        off += w * strides[c.batchDims + k];
      }
      // Data axes after the tuple take the output coordinates that follow the index dimensions.
      // With depth 3 no axis is left and the loop does not run.
      for (int a = c.batchDims + c.depth; a < 3; ++a) off += co[int(c.indexDims.size()) - 1 + a - c.batchDims - c.depth] * strides[a];
      want[p] = ok ? data[off] : 0;
    }
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        Guarded<uint32_t> got(n);
        struct { const void* data; const void* indices; void* out; int32_t batchDims, depth; ShapeRecord o, d, i; } rec{
            data.data(), c.indices.data(), got.data(), c.batchDims, c.depth, out, dat, idx};
        Run(v, JobId::GatherNDJob, &rec, n, s);
        EXPECT_EQ(got.Values(), want) << tensortest::Describe(v, s) << ", depth " << c.depth;
        EXPECT_TRUE(got.GuardsIntact());
      }
  }
}

// ---------------------------------------------------------------- scatters

float ReduceFloat(int32_t code, float s, float u) {
  switch (code) {
    case 0: return u;
    case 1: return s + u;
    case 2: return s * u;
    // A comparison with NaN is false, so a NaN update loses to a stored number; the isnan test
    // lets any update replace a stored NaN. Case 4 mirrors this for the minimum.
    case 3: return (u > s || std::isnan(s)) ? u : s;
    case 4: return (u < s || std::isnan(s)) ? u : s;
  }
  // A code outside 0 to 4 leaves the stored value as it was, which the tests rely on when they
  // pass 5 and -1.
  return s;
}
int32_t ReduceInt(int32_t code, int32_t s, int32_t u) {
  switch (code) {
    case 0: return u;
    // Unsigned arithmetic wraps modulo 2^32, where signed overflow would be undefined. The updates
    // include INT32_MIN, and INT32_MIN + -7 has to come out as 2147483641.
    case 1: return int32_t(uint32_t(s) + uint32_t(u));
    case 2: return int32_t(uint32_t(s) * uint32_t(u));
    case 3: return u > s ? u : s;
    case 4: return u < s ? u : s;
  }
  return s;
}

// Data [2][5][2], updates [2][count][2] along axis 1; repeated targets (0, 4 and -1, -5 and 0)
// apply in ascending update order, so the scatters run as one range.
struct ScatterCase {
  int32_t outer = 2, axis = 5, inner = 2;
  int32_t count = int32_t(kIndexValues.size());
  std::vector<int32_t> indices;
  std::vector<float> updates, data;
  ScatterCase() {
    const int32_t n = outer * count * inner;
    for (int32_t p = 0; p < n; ++p) {
      indices.push_back(kIndexValues[(p / inner) % count]);
      // The numbers are multiples of 0.25 from -2 to 4, which float holds exactly; the NaNs fall
      // on a different period, so they meet both NaN and ordinary stored values.
      updates.push_back(p % 7 == 3 ? kNaN : 0.75f * float(p % 9) - 2.0f);
    }
    for (int32_t i = 0; i < outer * axis * inner; ++i) data.push_back(i % 6 == 1 ? kNaN : float(i % 5) - 1.5f);
  }
  int32_t n() const { return outer * count * inner; }
  // Applies the updates to a copy of start in ascending p, which decides the result when targets
  // repeat. Updates 23 (1.75) and 25 (3.25) both land on element 19, which starts as NaN: replace
  // ends at 3.25, max at 3.25, min at 1.75, and add stays NaN.
  template <class T, class R>
  std::vector<T> Want(const std::vector<T>& start, const std::vector<T>& upd, int32_t code, R reduce) const {
    std::vector<T> d = start;
    for (int32_t p = 0; p < n(); ++p) {
      const int64_t w = Wrap(indices[p], axis);
      if (w < 0) continue;
      const int64_t t = (p / (count * inner) * axis + w) * inner + p % inner;
      d[t] = reduce(code, d[t], upd[p]);
    }
    return d;
  }
};

// NaN compares unequal to itself, so == on the vectors would fail wherever a NaN is expected;
// SameFloat decides for each pair instead.
bool SameWords(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!tensortest::SameFloat(a[i], b[i])) return false;
  return true;
}

TEST_F(GatherScatterJobs, ScatterElementsReductionsInUpdateOrder) {
  const ScatterCase c;
  std::vector<int32_t> intData, intUpdates;
  // Converting NaN to an integer is undefined, so NaNs get a stand-alone value. The other values
  // times 4 are whole numbers, so the cast loses nothing.
  for (float f : c.data) intData.push_back(std::isnan(f) ? -7 : int32_t(f * 4));
  for (float f : c.updates) intUpdates.push_back(std::isnan(f) ? INT32_MIN : int32_t(f * 4) * 3);
  for (const VariantPair& v : Variants())
    for (int32_t code : {0, 1, 2, 3, 4, 5, -1}) {
      const auto wantF = c.Want(c.data, c.updates, code, ReduceFloat);
      const auto wantI = c.Want(intData, intUpdates, code, ReduceInt);
      Guarded<float> fast(c.data), general(c.data);
      Guarded<int32_t> fastI(intData), generalI(intData);
      // Both element types share this layout; only what u and d point at differs. The updates
      // pointer comes before the indices, and inner before dataInner, unlike in the fast gather
      // record.
      struct { int32_t axisLength, inner, dataInner, outerDivisor, reduction, unused; const void* u; const void* i; void* d; }
          rf{c.axis, c.inner, c.inner, c.count * c.inner, code, 0, c.updates.data(), c.indices.data(), fast.data()},
          ri{c.axis, c.inner, c.inner, c.count * c.inner, code, 0, intUpdates.data(), c.indices.data(), fastI.data()};
      RunOnce(v, JobId::ScatterElementsFastFloatJob, &rf, c.n());
      RunOnce(v, JobId::ScatterElementsFastIntJob, &ri, c.n());
      // Strides are in elements: {10, 2, 1} for the data and {20, 2, 1} for updates and indices,
      // which have the same shape.
      struct { int32_t axisLength, axis, rank, reduction, dataStrides[8], updStrides[8]; const void* u; const void* i; void* d; }
          gf{c.axis, 1, 3, code, {c.axis * c.inner, c.inner, 1}, {c.count * c.inner, c.inner, 1}, c.updates.data(),
             c.indices.data(), general.data()},
          gi{c.axis, 1, 3, code, {c.axis * c.inner, c.inner, 1}, {c.count * c.inner, c.inner, 1}, intUpdates.data(),
             c.indices.data(), generalI.data()};
      RunOnce(v, JobId::ScatterElementsFloatJob, &gf, c.n());
      RunOnce(v, JobId::ScatterElementsIntJob, &gi, c.n());
      EXPECT_TRUE(SameWords(fast.Values(), wantF)) << v.jobs->name << ", reduction " << code;
      EXPECT_TRUE(SameWords(general.Values(), wantF)) << v.jobs->name << ", reduction " << code;
      EXPECT_EQ(fastI.Values(), wantI) << v.jobs->name << ", reduction " << code;
      EXPECT_EQ(generalI.Values(), wantI) << v.jobs->name << ", reduction " << code;
      EXPECT_TRUE(fast.GuardsIntact() && general.GuardsIntact() && fastI.GuardsIntact() && generalI.GuardsIntact());
    }
}

// Slices of 3 elements addressed by (i, j) pairs into data [4][2][3]; a pair with an index
// outside its axis skips its whole slice.
TEST_F(GatherScatterJobs, ScatterNDSlicesAndTheMaxNaNRule) {
  // Pairs 0, 2 and 7 all address slice 1, so the order of updates matters there. (-1, 0) wraps to
  // slice 6, (3, -1) to slice 7 and (-4, -2) to slice 0, while (4, 0) and (1, 2) are skipped.
  const std::vector<int32_t> pairs = {0, 1, -1, 0, 0, 1, 4, 0, 3, -1, 1, 2, -4, -2, 0, 1};
  const int32_t slices = int32_t(pairs.size() / 2), sliceSize = 3;
  std::vector<float> data(24), updates(slices * sliceSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = i % 5 == 2 ? kNaN : float(i) * 0.5f - 3.0f;
  for (size_t i = 0; i < updates.size(); ++i) updates[i] = i % 4 == 1 ? kNaN : 6.0f - float(i);
  std::vector<int32_t> intData(24), intUpdates(updates.size());
  for (size_t i = 0; i < data.size(); ++i) intData[i] = int32_t(i) * 3 - 20;
  for (size_t i = 0; i < updates.size(); ++i) intUpdates[i] = 7 - int32_t(i) * 2;
  for (const VariantPair& v : Variants())
    for (int32_t code : {0, 1, 2, 3, 4, 5}) {
      std::vector<float> wantF = data;
      std::vector<int32_t> wantI = intData;
      for (int32_t p = 0; p < slices * sliceSize; ++p) {
        const int32_t u = p / sliceSize;
        const int64_t i = Wrap(pairs[2 * u], 4), j = Wrap(pairs[2 * u + 1], 2);
        if (i < 0 || j < 0) continue;
        // i * 2 + j numbers the slice and the last term the element in it. p = 13 belongs to pair
        // (3, -1), slice 7, so it updates element 22.
        const int64_t t = (i * 2 + j) * sliceSize + p % sliceSize;
        wantF[t] = ReduceFloat(code, wantF[t], updates[p]);
        wantI[t] = ReduceInt(code, wantI[t], intUpdates[p]);
      }
      Guarded<float> got(data);
      Guarded<int32_t> gotI(intData);
      // sliceStrides counts slices, not elements, hence {2, 1} without the factor 3, and dataShape
      // holds just the two indexed axes.
      struct { int32_t reduction, sliceSize, depth, sliceStrides[8], dataShape[8], unused[3]; const void* i; const void* u; void* d; }
          rf{code, sliceSize, 2, {2, 1}, {4, 2}, {}, pairs.data(), updates.data(), got.data()},
          ri{code, sliceSize, 2, {2, 1}, {4, 2}, {}, pairs.data(), intUpdates.data(), gotI.data()};
      RunOnce(v, JobId::ScatterNDFloatJob, &rf, slices * sliceSize);
      RunOnce(v, JobId::ScatterNDIntJob, &ri, slices * sliceSize);
      EXPECT_TRUE(SameWords(got.Values(), wantF)) << v.jobs->name << ", reduction " << code;
      EXPECT_EQ(gotI.Values(), wantI) << v.jobs->name << ", reduction " << code;
      EXPECT_TRUE(got.GuardsIntact() && gotI.GuardsIntact());
    }
}

// Without repeated targets a scatter's result does not depend on how its updates are split.
TEST_F(GatherScatterJobs, ScattersWithDistinctTargetsAnySplit) {
  const int32_t outer = 3, axis = 6, inner = 2, count = 6;
  // Position 1 is no update's target, so it must keep its original value in every outer block.
  const int32_t order[count] = {-1, 2, 0, 7, -3, 4};  // targets 5, 2, 0, none, 3, 4
  std::vector<int32_t> indices;
  std::vector<float> updates;
  for (int32_t p = 0; p < outer * count * inner; ++p) {
    indices.push_back(order[(p / inner) % count]);
    updates.push_back(float(p) * 0.25f - 3.0f);
  }
  std::vector<float> data(outer * axis * inner);
  for (size_t i = 0; i < data.size(); ++i) data[i] = float(i % 7) - 2.5f;
  std::vector<float> want = data;
  for (int32_t p = 0; p < int32_t(indices.size()); ++p) {
    const int64_t w = Wrap(indices[p], axis);
    if (w >= 0) want[(p / (count * inner) * axis + w) * inner + p % inner] += updates[p];
  }
  for (const VariantPair& v : Variants())
    for (const Split& s : Splits()) {
      Guarded<float> got(data);
      struct { int32_t axisLength, inner, dataInner, outerDivisor, reduction, unused; const void* u; const void* i; void* d; }
          // Reduction 1 adds, matching the += of the reference. Different outer blocks write
          // different elements, so no two updates share a target even across blocks.
          r{axis, inner, inner, count * inner, 1, 0, updates.data(), indices.data(), got.data()};
      Run(v, JobId::ScatterElementsFastFloatJob, &r, int32_t(indices.size()), s);
      EXPECT_TRUE(SameWords(got.Values(), want)) << tensortest::Describe(v, s);
      EXPECT_TRUE(got.GuardsIntact());
    }
}

// A stored NaN is replaced by max and min; a NaN update never replaces a stored number.
TEST_F(GatherScatterJobs, FloatMaxAndMinAgainstNaN) {
  const int32_t zero = 0;
  struct Row { int32_t code; float stored, update, want; };
  const Row rows[] = {{3, kNaN, 1.0f, 1.0f}, {3, 1.0f, kNaN, 1.0f}, {3, 1.0f, 2.0f, 2.0f},
                      {4, kNaN, 1.0f, 1.0f}, {4, 1.0f, kNaN, 1.0f}, {4, 1.0f, -2.0f, -2.0f}};
  for (const VariantPair& v : Variants())
    for (const Row& r : rows) {
      // The job updates this copy in place, so the row keeps its original value for the failure
      // message and for the next variant.
      float stored = r.stored;
      struct { int32_t reduction, sliceSize, depth, sliceStrides[8], dataShape[8], unused[3]; const void* i; const void* u; void* d; }
          // The smallest possible scatter: one slice of one element, addressed by a single index 0
          // into an axis of length 1, so the result is exactly one application of the reduction.
          rec{r.code, 1, 1, {1}, {1}, {}, &zero, &r.update, &stored};
      RunOnce(v, JobId::ScatterNDFloatJob, &rec, 1);
      EXPECT_TRUE(tensortest::SameFloat(stored, r.want)) << v.jobs->name << " code " << r.code << " " << r.stored << " " << r.update;
    }
}

}  // namespace
