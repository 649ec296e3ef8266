// The data-movement jobs in both variants on 8 workers: clears and copies with guard zones, the
// replicated fill through the player, ranges and their wrap, triangular masks at the diagonal
// edges, one-hot with a wrapped depth, strided reads, writes and copies, broadcast expansion, and
// einsum over matrix products, traces, transposes and reductions against plain loops.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "guarded_buffer.h"
#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using mathtest::Bits;
using tensortest::Guarded;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;

// Every test here gets the MemCpyReplicate slot bound on top of the base fixture's setup, so
// ReplicateFillJob has an external to call. Test records are plain structs whose field order has
// to match what each job reads, because they are handed over as raw memory.
class CopyJobs : public tensortest::TensorJobs {
 protected:
  void SetUp() override {
    TensorJobs::SetUp();
    const int e = static_cast<int>(flare::External::MemCpyReplicate);
    // One enum value indexes both the name table and the slot table, so the two must keep the same
    // order.
    flare::g_externalSlots[e] = host::JobHost::ExternalFor(flare::kExternalNames[e]);
  }
};

TEST_F(CopyJobs, SingleRunCopiesAndClears) {
  for (const VariantPair& v : Variants()) {
    // 0 must leave the buffer untouched, 1 and 5 stop inside it, and 19 fills it exactly, so a
    // single word too many lands in the guard zone.
    for (int32_t count : {0, 1, 5, 19}) {
      Guarded<uint32_t> cleared(19, 0xBBBBBBBBu);
      struct { void* dst; int32_t count; } clear{cleared.data(), count};
      RunOnce(v, JobId::ClearJob, &clear, 1);
      for (int32_t i = 0; i < 19; ++i) EXPECT_EQ(cleared.Word(i), i < count ? 0u : 0xBBBBBBBBu);
      EXPECT_TRUE(cleared.GuardsIntact());

      // Inline values after byte 12 of the record.
      std::vector<uint32_t> record(3 + 19);
      Guarded<uint32_t> copied(19, 0xBBBBBBBBu);
      void* dst = copied.data();
      // The record is written as raw words: the 8-byte pointer takes words 0 and 1, the count word
      // 2, and the values start at word 3.
      std::memcpy(record.data(), &dst, 8);
      std::memcpy(record.data() + 2, &count, 4);
      // These patterns are NaNs when read as floats, so the check compares words: a float
      // comparison would fail even on a perfect copy, and a changed payload bit must show.
      for (int32_t i = 0; i < 19; ++i) record[3 + i] = 0x7FC00000u + uint32_t(i);
      RunOnce(v, JobId::CopyJob, record.data(), 1);
      for (int32_t i = 0; i < 19; ++i) EXPECT_EQ(copied.Word(i), i < count ? 0x7FC00000u + uint32_t(i) : 0xBBBBBBBBu);
      EXPECT_TRUE(copied.GuardsIntact());

      std::vector<uint32_t> src(30);
      for (size_t i = 0; i < src.size(); ++i) src[i] = 0x100u + uint32_t(i);
      Guarded<uint32_t> offsetCopy(19, 0xBBBBBBBBu);
      // The shifted copy still has to fit in 19 words: an offset of 3 with count 5 writes words 3
      // to 7, while count 19 only fits at offset 0.
      const int32_t dstOffset = count > 15 ? 0 : 3;
      struct { const void* src; void* dst; int32_t count, srcOffset, dstOffset; } co{src.data(), offsetCopy.data(), count, 7, dstOffset};
      RunOnce(v, JobId::CopyOffsetJob, &co, 1);
      for (int32_t i = 0; i < 19; ++i) {
        const bool inside = i >= dstOffset && i < dstOffset + count;
        // With dstOffset 3, word 3 must hold src[7] and word 4 src[8]. The furthest read is
        // src[25] for count 19, inside the 30 source words.
        EXPECT_EQ(offsetCopy.Word(i), inside ? src[7 + i - dstOffset] : 0xBBBBBBBBu);
      }
      EXPECT_TRUE(offsetCopy.GuardsIntact());
    }
    const uint32_t pattern[3] = {1, 2, 3};
    // Three repeats of three words fill 9 of the 12, so the last three keep the filler and reveal
    // one repeat too many.
    Guarded<uint32_t> replicated(12, 0xBBBBBBBBu);
    struct { const void* pattern; void* dst; int32_t length, repeats; } rf{pattern, replicated.data(), 3, 3};
    RunOnce(v, JobId::ReplicateFillJob, &rf, 1);
    EXPECT_EQ(replicated.Values(), (std::vector<uint32_t>{1, 2, 3, 1, 2, 3, 1, 2, 3, 0xBBBBBBBBu, 0xBBBBBBBBu, 0xBBBBBBBBu}));
    EXPECT_TRUE(replicated.GuardsIntact());
  }
}

TEST_F(CopyJobs, FillsRowsAndRanges) {
  // 37 is not a multiple of 4 or 8, so work done in groups of that size leaves a remainder to
  // handle.
  const int32_t n = 37;
  for (const VariantPair& v : Variants())
    for (const Split& s : Splits()) {
      Guarded<uint32_t> filled(n);
      // The value is a NaN with a payload bit set, and it must reach every word with its bits
      // unchanged.
      struct { void* dst; uint32_t value; } fill{filled.data(), 0xFFC00001u};
      Run(v, JobId::FillJob, &fill, n, s);
      EXPECT_EQ(filled.Values(), std::vector<uint32_t>(n, 0xFFC00001u)) << tensortest::Describe(v, s);
      EXPECT_TRUE(filled.GuardsIntact());

      std::vector<uint32_t> src(200);
      for (size_t i = 0; i < src.size(); ++i) src[i] = uint32_t(i);
      Guarded<uint32_t> rows(n * 5, 0xBBBBBBBBu);
      // Row r copies src[2 + 5r] and the two words after it to rows[1 + 5r] onward, leaving two
      // words between rows untouched. The index passed to Run counts rows, not words.
      struct { const void* src; void* dst; int32_t srcStride, dstStride, srcOffset, dstOffset, rowLength; } cr{
          src.data(), rows.data(), 5, 5, 2, 1, 3};
      Run(v, JobId::CopyRowsJob, &cr, n, s);
      for (int32_t i = 0; i < n * 5; ++i) {
        const int32_t r = (i - 1) / 5, c = (i - 1) % 5;
        // Word 0 needs its own test, because (0 - 1) % 5 is -1 in C++ and would pass c < 3. For
        // word 8, r is 1 and c is 2, so src[9] is expected.
        const bool inside = i >= 1 && c < 3;
        ASSERT_EQ(rows.Word(i), inside ? uint32_t(2 + r * 5 + c) : 0xBBBBBBBBu) << tensortest::Describe(v, s) << " at " << i;
      }
      EXPECT_TRUE(rows.GuardsIntact());

      // 0x40000000 per step wraps to 0 after four steps.
      Guarded<int32_t> ints(n);
      struct { void* dst; int32_t start, delta; } ri{ints.data(), 5, 0x40000000};
      Run(v, JobId::RangeIntJob, &ri, n, s);
      // The expected value is computed in unsigned arithmetic, where wrapping is defined; signed
      // overflow would be undefined behaviour. Step 2 gives 0x80000005, which is negative as an
      // int32_t.
      for (int32_t i = 0; i < n; ++i) ASSERT_EQ(ints[i], int32_t(5u + uint32_t(i) * 0x40000000u)) << i;
      EXPECT_EQ(ints[4], 5);
      Guarded<float> floats(n);
      struct { void* dst; float start, delta; } rfl{floats.data(), 0.1f, 0.3f};
      Run(v, JobId::RangeFloatJob, &rfl, n, s);
      for (int32_t i = 0; i < n; ++i) {
        // The product is rounded to float before the start is added. The bit comparison depends on
        // this, since a fused multiply-add rounds once and can differ in the last bit.
        const float product = float(i) * 0.3f;
        ASSERT_EQ(Bits(floats[i]), Bits(product + 0.1f)) << i;
      }
      EXPECT_TRUE(ints.GuardsIntact() && floats.GuardsIntact());
    }
}

// Two 3 x 4 matrices; every k from below -rows to past the columns.
TEST_F(CopyJobs, TriangularMasksAtTheEdges) {
  // n counts rows across both matrices, so rows 3 to 5 belong to the second one and its diagonal
  // has to start again at row 3.
  const int32_t rows = 3, columns = 4, matrices = 2, n = rows * matrices;
  std::vector<uint32_t> src(n * columns);
  // No source value is zero, so a zero in the output can only mean a masked element.
  for (size_t i = 0; i < src.size(); ++i) src[i] = 0x200u + uint32_t(i);
  for (int32_t k : {INT32_MIN, -4, -3, -1, 0, 1, 3, 4, 5, INT32_MAX})
    for (bool upper : {true, false}) {
      std::vector<uint32_t> want(src.size());
      for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < columns; ++c) {
          // A 64-bit row number keeps m + k from overflowing when k is INT32_MIN or INT32_MAX.
          // With k = 1, row 4 has m = 1: upper keeps columns 2 and 3, lower keeps columns 0 to 2.
          const int64_t m = r % rows;
          const bool keep = upper ? c >= m + k : c <= m + k;
          want[r * columns + c] = keep ? src[r * columns + c] : 0;
        }
      for (const VariantPair& v : Variants())
        for (const Split& s : Splits()) {
          Guarded<uint32_t> out(src.size());
          // Both triangular jobs take this same record; only the job id selects which side is
          // kept.
          struct { const void* src; void* dst; int32_t columns, rows, k; } rec{src.data(), out.data(), columns, rows, k};
          Run(v, upper ? JobId::TriuJob : JobId::TrilJob, &rec, n, s);
          EXPECT_EQ(out.Values(), want) << tensortest::Describe(v, s) << (upper ? ", upper" : ", lower") << " k " << k;
          EXPECT_TRUE(out.GuardsIntact());
        }
    }
}

TEST_F(CopyJobs, OneHotWrapsNegativeIndices) {
  const int32_t outer = 2, depth = 4, inner = 3;
  const std::vector<int32_t> indices = {0, 3, -1, 4, -4, -5, 2, 1, INT32_MIN};  // (the last two rows share)
  const int32_t n = outer * depth * inner;
  // With wrap depth 4, -1 becomes 3 and -4 becomes 0, while -5 becomes -1 and matches no class.
  // With 0, negative indices stay negative and match nothing. Index 4 is past the last class
  // either way.
  for (int32_t wrapDepth : {depth, 0}) {
    std::vector<uint32_t> want(n);
    for (int32_t p = 0; p < n; ++p) {
      // The output is laid out [outer][depth][inner]. Position 17 splits into t = 2, j = 1 and o =
      // 1, so it tests indices[5] against class 1.
      const int32_t t = p % inner, j = (p / inner) % depth, o = p / inner / depth;
      int64_t h = indices[o * inner + t];
      // The addition is done unsigned, so it wraps instead of overflowing, and the cast back to
      // int32_t restores the sign for the comparison with j.
      if (h < 0) h = int32_t(uint32_t(h) + uint32_t(wrapDepth));
      want[p] = h == j ? 0x3F800000u : 0xFFC00000u;
    }
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        Guarded<uint32_t> out(n);
        struct { const void* indices; void* dst; uint32_t on, off; int32_t unused, inner, depth, wrapDepth; } rec{
            indices.data(), out.data(), 0x3F800000u, 0xFFC00000u, 0, inner, depth, wrapDepth};
        Run(v, JobId::OneHotJob, &rec, n, s);
        EXPECT_EQ(out.Values(), want) << tensortest::Describe(v, s) << ", wrap " << wrapDepth;
        EXPECT_TRUE(out.GuardsIntact());
      }
    if (wrapDepth == depth) {
      // Element 3 * 3 + 2 = 11 is class 3 at inner position 2 of the first block, where indices[2]
      // is -1. This pins the expected table itself, not the job's output.
      EXPECT_EQ(want[3 * inner + 2], 0x3F800000u);  // -1 marks the last class
    }
  }
}

// A [3][4][5] view (innermost 5) of a larger buffer, read out, written back and copied.
TEST_F(CopyJobs, StridedReadsWritesAndCopies) {
  // Extents and strides are listed innermost first, the reverse of the tables used by the expand
  // and einsum tests.
  const int32_t shape[3] = {5, 4, 3};
  std::vector<uint32_t> big(400);
  for (size_t i = 0; i < big.size(); ++i) big[i] = 0x300u + uint32_t(i);
  const int32_t n = 60;
  for (int32_t step0 : {1, 2, -1}) {
    // Offset 12 leaves room for the step of -1, whose lowest position is 12 - 4 = 8. The highest,
    // with step 2, is 12 + 8 + 33 + 194 = 247, inside the 400 words. No two view elements share a
    // position, so the result of the writes does not depend on which worker goes first.
    const int32_t strides[3] = {step0, 11, 97}, offset = 12;
    // Buffer position of each dense index. For step 1, p = 27 has coordinates 2, 1, 1 and lands at
    // 12 + 2 + 11 + 97 = 122.
    std::vector<int64_t> at(n);
    for (int32_t p = 0; p < n; ++p)
      at[p] = offset + (p % 5) * strides[0] + ((p / 5) % 4) * strides[1] + (p / 20) * strides[2];
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        struct { const void* src; void* dst; int32_t shape[8], strides[8], offset, rank; } rd{};
        Guarded<uint32_t> read(n);
        rd.src = big.data();
        rd.dst = read.data();
        for (int k = 0; k < 3; ++k) rd.shape[k] = shape[k], rd.strides[k] = strides[k];
        rd.offset = offset;
        rd.rank = 3;
        Run(v, JobId::StridedReadJob, &rd, n, s);
        for (int32_t p = 0; p < n; ++p) ASSERT_EQ(read[p], big[at[p]]) << tensortest::Describe(v, s) << " at " << p;

        // The whole 400-word buffer is compared, so a write that falls between the view's elements
        // is caught as well as a missing one.
        Guarded<uint32_t> written(400, 0xBBBBBBBBu);
        std::vector<uint32_t> values(n);
        for (int32_t p = 0; p < n; ++p) values[p] = 0x7F800001u + uint32_t(p);
        // The write takes the read's record with the pointers swapped in role: src is now the
        // dense side, and the offset and strides apply to dst.
        auto wr = rd;
        wr.src = values.data();
        wr.dst = written.data();
        Run(v, JobId::StridedWriteJob, &wr, n, s);
        std::vector<uint32_t> wantWritten(400, 0xBBBBBBBBu);
        for (int32_t p = 0; p < n; ++p) wantWritten[at[p]] = values[p];
        EXPECT_EQ(written.Values(), wantWritten) << tensortest::Describe(v, s);

        struct { const void* src; void* dst; int32_t shape[8], srcStrides[8], rank; } cp{};
        Guarded<uint32_t> copied(n);
        // This record has no offset field, so the base pointer is advanced instead. With a step of
        // -1 the job reads below that pointer, still inside `big`.
        cp.src = big.data() + offset;
        cp.dst = copied.data();
        for (int k = 0; k < 3; ++k) cp.shape[k] = shape[k], cp.srcStrides[k] = strides[k];
        cp.rank = 3;
        Run(v, JobId::StridedCopyJob, &cp, n, s);
        EXPECT_EQ(copied.Values(), read.Values()) << tensortest::Describe(v, s);
        EXPECT_TRUE(read.GuardsIntact() && written.GuardsIntact() && copied.GuardsIntact());
      }
  }
}

// Each table has eight slots with the innermost axis in slot 7. Records must be zero-initialised,
// since the helpers fill only the slots in use.
struct ExpandRecord {
  int32_t rank, outShape[8], outDivisor[8], srcShape[8], srcStrides[8], unused;
  const void* src;
  void* dst;
};
// The 34 four-byte integers before the pointer take 136 bytes; a field added or dropped without
// care would shift the pointers the job reads.
static_assert(offsetof(ExpandRecord, src) == 136);

// Right-aligned tables of an index space, outermost first in `dims`.
void RightAligned(const std::vector<int32_t>& dims, int32_t* shape, int32_t* divisor) {
  const int r = int(dims.size());
  int32_t d = 1;
  for (int a = r - 1; a >= 0; --a) {
    shape[8 - r + a] = dims[a];
    if (divisor) divisor[8 - r + a] = d;
    d *= dims[a];
  }
}

TEST_F(CopyJobs, ExpandRepeatsAndTiles) {
  // out [3][4][6] from src [1][4][2] (axis 0 repeated, the last tiled) and a scalar.
  std::vector<uint32_t> src(8);
  for (size_t i = 0; i < src.size(); ++i) src[i] = 0x400u + uint32_t(i);
  const int32_t n = 72;
  std::vector<uint32_t> want(n);
  // Axis 0 does not appear because it only repeats. For p = 45 the row is 7 % 4 = 3 and the column
  // 3 % 2 = 1, giving src[7].
  for (int32_t p = 0; p < n; ++p) want[p] = src[((p / 6) % 4) * 2 + (p % 6) % 2];
  for (const VariantPair& v : Variants())
    for (const Split& s : Splits())
      for (JobId id : {JobId::ExpandJob, JobId::ExpandAltJob}) {
        ExpandRecord r{};
        r.rank = 3;
        RightAligned({3, 4, 6}, r.outShape, r.outDivisor);
        RightAligned({1, 4, 2}, r.srcShape, nullptr);
        // The extent-1 axis must stay at coordinate 0: a single step of 8 would leave the 8-word
        // source.
        r.srcStrides[5] = 8, r.srcStrides[6] = 2, r.srcStrides[7] = 1;
        Guarded<uint32_t> out(n);
        r.src = src.data();
        r.dst = out.data();
        Run(v, id, &r, n, s);
        EXPECT_EQ(out.Values(), want) << tensortest::Describe(v, s);
        Guarded<uint32_t> scalar(n);
        // Rank 0 leaves all the tables zero, divisors included, and src[3] is expected in each of
        // the 72 elements.
        ExpandRecord z{};
        z.src = src.data() + 3;
        z.dst = scalar.data();
        Run(v, id, &z, n, s);
        EXPECT_EQ(scalar.Values(), std::vector<uint32_t>(n, src[3])) << tensortest::Describe(v, s);
        EXPECT_TRUE(out.GuardsIntact() && scalar.GuardsIntact());
      }
}

// ---------------------------------------------------------------- einsum

struct EinsumSingleRecord {
  int32_t sumRank, sumCount, outRank, sumShape[8], sumDivisor[8], aSumStrides[8], outShape[8], outDivisor[8],
      aOutStrides[8], unused;
  const float* a;
  float* out;
};
// 52 integers come before the first pointer, which makes 208 bytes.
static_assert(offsetof(EinsumSingleRecord, a) == 208);
struct EinsumPairRecord {
  int32_t sumRank, sumCount, outRank, sumShape[8], sumDivisor[8], aSumStrides[8], bSumStrides[8], outShape[8],
      outDivisor[8], aOutStrides[8], bOutStrides[8], unused;
  const float* a;
  const float* b;
  float* out;
};
// 68 integers make 272 bytes, and the two input pointers after them put `out` at 288.
static_assert(offsetof(EinsumPairRecord, a) == 272 && offsetof(EinsumPairRecord, out) == 288);

// An equation as index spaces: output axes and contracted axes, each with its extent and each
// operand's element step along it.
struct Axis {
  // A step of 0 means the operand does not have that axis, so its offset stays put as the axis
  // advances.
  int32_t extent, stepA, stepB;
};
struct Equation {
  const char* name;
  std::vector<Axis> out, sum;
  int32_t sizeA, sizeB;
};

// An empty list counts as 1: one output element for a full reduction, or one term when nothing is
// summed.
int32_t Count(const std::vector<Axis>& axes) {
  int32_t n = 1;
  for (const Axis& x : axes) n *= x.extent;
  return n;
}
// Operand offsets of position i of an index space, outermost axis first.
void Offsets(const std::vector<Axis>& axes, int32_t i, int64_t* a, int64_t* b) {
  *a = *b = 0;
  // Coordinates are peeled off from the innermost axis. For the output of ij,jk->ik, i = 7 gives k
  // = 2 and then row 1, so a moves by 4 and b by 2.
  for (int k = int(axes.size()) - 1; k >= 0; --k) {
    const int32_t c = i % axes[k].extent;
    i /= axes[k].extent;
    *a += int64_t(c) * axes[k].stepA;
    *b += int64_t(c) * axes[k].stepB;
  }
}
// Writes the same axes in the job's right-aligned form, so the job and the reference loop work
// from one description. `stepsB` is null for single-operand records.
void Describe(const std::vector<Axis>& axes, int32_t* shape, int32_t* divisor, int32_t* stepsA, int32_t* stepsB) {
  const int r = int(axes.size());
  int32_t d = 1;
  for (int k = r - 1; k >= 0; --k) {
    shape[8 - r + k] = axes[k].extent;
    divisor[8 - r + k] = d;
    stepsA[8 - r + k] = axes[k].stepA;
    if (stepsB) stepsB[8 - r + k] = axes[k].stepB;
    d *= axes[k].extent;
  }
}

TEST_F(CopyJobs, EinsumEquations) {
  // a is [3][4] (or [4][4], [2][3][4]) and b [4][5] (or its batched forms), row-major.
  const Equation pairs[] = {
      {"ij,jk->ik", {{3, 4, 0}, {5, 0, 1}}, {{4, 1, 5}}, 12, 20},
      {"bij,bjk->bik", {{2, 12, 20}, {3, 4, 0}, {5, 0, 1}}, {{4, 1, 5}}, 24, 40},
      {"ij,ij->i", {{3, 4, 4}}, {{4, 1, 1}}, 12, 12},
      {"i,j->ij (outer, nothing summed)", {{3, 1, 0}, {4, 0, 1}}, {}, 3, 4},
      {"ij,kj->ik", {{3, 4, 0}, {5, 0, 4}}, {{4, 1, 1}}, 12, 20},
  };
  // Repeated letters become one axis whose step is the sum of both: in a 4 x 4 matrix, 4 + 1 = 5
  // visits elements 0, 5, 10 and 15.
  const Equation singles[] = {
      {"ii->", {}, {{4, 5, 0}}, 16, 0},
      {"ij->ji", {{4, 1, 0}, {3, 4, 0}}, {}, 12, 0},
      {"ij->i", {{3, 4, 0}}, {{4, 1, 0}}, 12, 0},
      {"ijk->j", {{3, 4, 0}}, {{2, 12, 0}, {4, 1, 0}}, 24, 0},
      {"ii->i (diagonal)", {{4, 5, 0}}, {}, 16, 0},
  };
  // The fixed seed gives the same operands on each run, so a failure can be repeated.
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::vector<float> a(64), b(64);
  for (float& f : a) f = value(rng);
  for (float& f : b) f = value(rng);
  for (bool pair : {true, false})
    for (const Equation& e : pair ? std::vector<Equation>(std::begin(pairs), std::end(pairs))
                                  : std::vector<Equation>(std::begin(singles), std::end(singles))) {
      const int32_t n = Count(e.out), terms = Count(e.sum);
      std::vector<float> want(n);
      for (int32_t i = 0; i < n; ++i) {
        int64_t A, B;
        Offsets(e.out, i, &A, &B);
        float sum = 0.0f;
        for (int32_t j = 0; j < terms; ++j) {
          int64_t a2, b2;
          Offsets(e.sum, j, &a2, &b2);
          const float term = pair ? a[A + a2] * b[B + b2] : a[A + a2];
          // Terms are added one by one in index order, starting from zero. Float addition is not
          // associative, so a job that regrouped the terms could fail the bit comparison below.
          sum = sum + term;
        }
        want[i] = sum;
      }
      for (const VariantPair& v : Variants())
        for (const Split& s : Splits()) {
          Guarded<float> out(n);
          if (pair) {
            EinsumPairRecord r{};
            r.sumRank = int32_t(e.sum.size());
            // With nothing to contract, sumRank is 0 but sumCount is 1, so the single product is
            // still added once.
            r.sumCount = terms;
            r.outRank = int32_t(e.out.size());
            Describe(e.sum, r.sumShape, r.sumDivisor, r.aSumStrides, r.bSumStrides);
            Describe(e.out, r.outShape, r.outDivisor, r.aOutStrides, r.bOutStrides);
            r.a = a.data();
            r.b = b.data();
            r.out = out.data();
            Run(v, JobId::EinsumPairJob, &r, n, s);
          } else {
            EinsumSingleRecord r{};
            r.sumRank = int32_t(e.sum.size());
            r.sumCount = terms;
            r.outRank = int32_t(e.out.size());
            Describe(e.sum, r.sumShape, r.sumDivisor, r.aSumStrides, nullptr);
            Describe(e.out, r.outShape, r.outDivisor, r.aOutStrides, nullptr);
            r.a = a.data();
            r.out = out.data();
            Run(v, JobId::EinsumSingleJob, &r, n, s);
          }
          EXPECT_TRUE(out.GuardsIntact());
          for (int32_t i = 0; i < n; ++i)
            ASSERT_EQ(Bits(out[i]), Bits(want[i])) << tensortest::Describe(v, s) << ", " << e.name << " at " << i;
        }
    }
}

// No contracted positions zero-fills; sumRank 0 adds the one term sumCount times.
TEST_F(CopyJobs, EinsumEmptyAndRepeatedTerms) {
  const float a[2] = {1.5f, -0.1f};
  for (const VariantPair& v : Variants())
    for (int32_t count : {0, -2, 3}) {
      Guarded<float> out(2);
      EinsumSingleRecord r{};
      r.sumCount = count;
      r.outRank = 1;
      // Slot 7 is the innermost axis, so this is a one-axis output of two elements reading a[0]
      // and a[1]; the zeroed sumRank means no summed axis moves the operand.
      r.outShape[7] = 2;
      r.outDivisor[7] = 1;
      r.aOutStrides[7] = 1;
      r.a = a;
      r.out = out.data();
      Run(v, JobId::EinsumSingleJob, &r, 2, Splits()[1]);
      for (int i = 0; i < 2; ++i) {
        float want = 0.0f;
        for (int t = 0; t < count; ++t) want = want + a[i];
        EXPECT_EQ(Bits(out[i]), Bits(want)) << v.jobs->name << ", count " << count;
      }
      EXPECT_TRUE(out.GuardsIntact());
    }
}

}  // namespace
