// ConvJob, ConvTransposeJob, Col2ImJob and FreeBuffersJob, white-box in both variants on 8 workers:
// each against a direct reference written as a gather over the kernel (the convolution in ascending
// patch order, fused in avx2; the scatter jobs by ascending kernel offset), the per-call scratch,
// and a matrix product and a convolution running at once on 8 workers each.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gemm_test_support.h"
#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;

// Passed to the job by address, so the offsets matter. The seven arrays of three ints start at 72
// and put minValue at 156.
struct ConvRecord {
  const float* x;
  const float* w;
  const float* bias;
  float* y;
  uint8_t hasBias, padding[3];
  int32_t tilesPerGroup, unused40;
  int32_t groups, cg, kg, spatialRank, inSpatialSize, kernelSpatialSize, outSpatialSize;
  int32_t inShape[3], kernelShape[3], outShape[3], strides[3], padsBegin[3], padsEnd[3], dilations[3];
  float minValue;
  uint64_t unused160;
  // These stay null in the caller's record: the test checks panelColumns after a run. Calls on
  // several workers share this record, so a scratch pointer stored here by one call would be seen
  // by the others.
  float* panelColumns;
  float* panelAccum;
};
static_assert(sizeof(ConvRecord) == 184 && offsetof(ConvRecord, minValue) == 156);

// Spatial extents are given as three axes (depth first); a two-axis case has depth 1 and goes to
// the job in its two-axis form.
struct ConvCase {
  const char* name;
  // cg and kg count input and output channels per group, so x holds batch * groups * cg planes and
  // y holds batch * groups * kg.
  int32_t batch, groups, cg, kg;
  std::array<int32_t, 3> in, kernel, stride, pad, dilation;
  bool threeAxes, hasBias;
  float minValue;
};

// The lowest finite float. As a clamp it leaves finite sums as they are, though a NaN or minus
// infinity would still be raised to it.
const float kMin = -std::numeric_limits<float>::max();
const ConvCase kConvCases[] = {
    {"same-padding 3x3 on 8x8", 2, 1, 3, 5, {1, 8, 8}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {1, 1, 1}, false, true, kMin},
    {"1x1", 1, 1, 16, 9, {1, 7, 9}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, false, false, kMin},
    {"stride 2 with fused relu", 1, 1, 4, 6, {1, 11, 10}, {1, 3, 3}, {1, 2, 2}, {0, 1, 1}, {1, 1, 1}, false, true, 0.0f},
    {"strides 1 and 3, dilation 2", 1, 1, 2, 3, {1, 9, 13}, {1, 2, 3}, {1, 1, 3}, {0, 1, 2}, {1, 2, 2}, false, true, kMin},
    {"outSpatialSize 10", 1, 1, 3, 4, {1, 2, 5}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, false, true, kMin},
    {"Kg 256 over 49 positions", 1, 1, 3, 256, {1, 7, 7}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {1, 1, 1}, false, true, kMin},
    {"depthwise groups", 2, 4, 1, 1, {1, 6, 6}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {1, 1, 1}, false, true, kMin},
    {"groups of 3 channels", 1, 2, 3, 70, {1, 12, 12}, {1, 3, 3}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, false, true, kMin},
    {"3-D unit strides", 1, 1, 2, 3, {4, 5, 6}, {2, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, true, true, kMin},
    {"3-D width stride 2", 1, 1, 2, 4, {3, 6, 9}, {1, 2, 3}, {2, 1, 2}, {0, 0, 1}, {1, 1, 1}, true, false, kMin},
    {"3-D any strides", 1, 1, 3, 2, {5, 7, 7}, {3, 2, 2}, {2, 3, 1}, {1, 0, 1}, {2, 1, 1}, true, true, kMin},
};

struct ConvProblem {
  ConvCase c;
  std::array<int32_t, 3> out;
  int32_t inSize, kss, outSize, kdim;
  std::vector<float> x, w, bias, y;
  // Points into this object's own vectors. A copied ConvProblem would carry a record that still
  // aims at the source's buffers, so each run builds its own problem in place.
  ConvRecord r{};

  ConvProblem(const ConvCase& c_, uint32_t seed) : c(c_) {
    // Counts the positions where the dilated kernel fits in the padded input. An extent of 11 with
    // kernel 3, padding 1 and stride 2 gives (11 + 2 - 2 - 1) / 2 + 1 = 6; the division drops an
    // incomplete last step.
    for (int a = 0; a < 3; ++a)
      out[a] = (c.in[a] + 2 * c.pad[a] - c.dilation[a] * (c.kernel[a] - 1) - 1) / c.stride[a] + 1;
    inSize = c.in[0] * c.in[1] * c.in[2];
    kss = c.kernel[0] * c.kernel[1] * c.kernel[2];
    outSize = out[0] * out[1] * out[2];
    kdim = c.cg * kss;
    std::mt19937 rng(seed);
    x = gemmtest::RandomFloats(size_t(c.batch) * c.groups * c.cg * inSize, rng);
    w = gemmtest::RandomFloats(size_t(c.groups) * c.kg * kdim, rng);
    bias = gemmtest::RandomFloats(size_t(c.groups) * c.kg, rng);
    // Eight guard elements follow the results. Reference starts from the same fill, so comparing
    // whole vectors also catches a write past the end.
    y.assign(size_t(c.batch) * c.groups * c.kg * outSize + 8, 7.0f);
    r.x = x.data(), r.w = w.data(), r.bias = bias.data(), r.y = y.data();
    r.hasBias = c.hasBias ? 1 : 0;
    r.groups = c.groups, r.cg = c.cg, r.kg = c.kg;
    r.spatialRank = c.threeAxes ? 3 : 2;
    r.inSpatialSize = inSize, r.kernelSpatialSize = kss, r.outSpatialSize = outSize;
    // In the two-axis form the height moves to slot 0 and the width to slot 1, and the third slot
    // stays zero. The depth extent of 1 is dropped, which leaves the spatial sizes computed above
    // unchanged.
    const int first = c.threeAxes ? 0 : 1;
    for (int a = first; a < 3; ++a) {
      r.inShape[a - first] = c.in[a], r.kernelShape[a - first] = c.kernel[a], r.outShape[a - first] = out[a];
      r.strides[a - first] = c.stride[a], r.padsBegin[a - first] = c.pad[a], r.dilations[a - first] = c.dilation[a];
    }
    r.minValue = c.minValue;
    // The larger of the two dimensions is split: positions in tiles of up to 120, or channels in
    // tiles of up to 64. With kg 20 and 576 positions this gives 695 / 120 = 5 tiles; with kg 256
    // and 49 positions, 319 / 64 = 4.
    r.tilesPerGroup = c.kg < outSize ? (outSize + 119) / 120 : (c.kg + 63) / 64;
  }
  // One work item is one tile of one group of one batch entry, so this is the length of the range
  // the job has to be run over.
  int32_t Items() const { return c.batch * c.groups * r.tilesPerGroup; }

  // Computes each output alone by visiting its kernel taps in ascending order. Float addition is
  // not associative, so this order and the choice between fused and separate rounding are part of
  // the expected result.
  std::vector<float> Reference(bool fused) const {
    std::vector<float> want(y.size(), 7.0f);
    for (int32_t n = 0; n < c.batch; ++n)
      for (int32_t g = 0; g < c.groups; ++g)
        for (int32_t k = 0; k < c.kg; ++k)
          for (int32_t p = 0; p < outSize; ++p) {
            const int32_t o[3] = {p / (out[1] * out[2]), p / out[2] % out[1], p % out[2]};
            float s = 0.0f;
            for (int32_t t = 0; t < kdim; ++t) {
              // t runs through the taps of one input channel before the next. The last coordinate
              // can use t directly, because kss is a multiple of the kernel width.
              const int32_t ch = t / kss, kk[3] = {t % kss / (c.kernel[1] * c.kernel[2]), t % kss / c.kernel[2] % c.kernel[1], t % c.kernel[2]};
              // A tap outside the input keeps 0 and is still multiplied and added. Skipping it
              // would give the same sum for finite weights but would lose the NaN of infinity * 0.
              float v = 0.0f;
              int32_t i[3];
              bool inside = true;
              for (int a = 0; a < 3; ++a) {
                // With stride 2 and padding 1, output 0 and kernel offset 0 land at -1, which is
                // padding; kernel offset 1 lands on input 0.
                i[a] = o[a] * c.stride[a] + kk[a] * c.dilation[a] - c.pad[a];
                inside = inside && i[a] >= 0 && i[a] < c.in[a];
              }
              if (inside)
                v = x[(size_t(n) * c.groups * c.cg + size_t(g) * c.cg + ch) * inSize + (i[0] * c.in[1] + i[1]) * c.in[2] + i[2]];
              const float wt = w[(size_t(g) * c.kg + k) * kdim + t];
              s = fused ? std::fma(wt, v, s) : s + wt * v;
            }
            // The bias comes after the whole sum. Starting from it instead, as the scatter
            // reference below does, would round differently.
            if (c.hasBias) s = s + bias[size_t(g) * c.kg + k];
            // Written so that a NaN sum, for which the comparison is false, takes minValue.
            // Swapping the comparison and its branches would let the NaN through.
            want[(size_t(n) * c.groups * c.kg + size_t(g) * c.kg + k) * outSize + p] = s > c.minValue ? s : c.minValue;
          }
    return want;
  }
};

class ConvJobs : public tensortest::TensorJobs {
 protected:
  void SetUp() override {
    TensorJobs::SetUp();
    gemmtest::BindAllocators();
  }
};

// An ASSERT here returns from this helper only, so the calling test carries on with its next case.
// The size check comes first to keep the element loop in range.
void ExpectSame(const std::vector<float>& got, const std::vector<float>& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_TRUE(tensortest::SameFloat(got[i], want[i])) << where << ": element " << i << " " << got[i] << " vs " << want[i];
}

TEST_F(ConvJobs, EqualsTheDirectConvolution) {
  for (const VariantPair& v : Variants()) {
    // The avx2 variant is compared with the sum that rounds once per tap, the other with separate
    // rounding of product and sum.
    const bool fused = v.jobs == &flare::avx2::kVariant;
    for (const ConvCase& c : kConvCases) {
      for (const Split& s : {Splits()[0], Splits()[2], Splits()[4]}) {
        // A new problem for each run starts with an untouched output and record, while the
        // constant seed keeps the inputs equal across variants and splits.
        ConvProblem p(c, 11);
        Run(v, JobId::ConvJob, &p.r, p.Items(), s);
        ExpectSame(p.y, p.Reference(fused), std::string(c.name) + ", " + tensortest::Describe(v, s));
        EXPECT_EQ(p.r.panelColumns, nullptr);
        EXPECT_EQ(host::JobHost::Instance().LiveBlocks(), 0u);
      }
    }
  }
}

// A NaN sum under a fused ReLU becomes 0; padding reads real zeros, so an infinite weight on a
// padded tap gives NaN there (then 0).
TEST_F(ConvJobs, ClampTakesNaNToMinValue) {
  ConvCase c{"nan", 1, 1, 1, 2, {1, 4, 4}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {1, 1, 1}, false, false, 0.0f};
  for (const VariantPair& v : Variants()) {
    ConvProblem p(c, 3);
    // Element 5 is row 1, column 1 of the 4 by 4 input, so the kernel covers it for the outputs in
    // rows 0 to 2 and columns 0 to 2.
    p.x[5] = std::numeric_limits<float>::quiet_NaN();
    p.w[0] = std::numeric_limits<float>::infinity();
    Run(v, JobId::ConvJob, &p.r, p.Items(), Splits()[2]);
    ExpectSame(p.y, p.Reference(v.jobs == &flare::avx2::kVariant), "nan");
    EXPECT_EQ(p.y[0], 0.0f);  // corner: its first tap is padding, inf * 0
  }
}

TEST_F(ConvJobs, ScratchIsOneBlockPerCallAndFreed) {
  for (const VariantPair& v : Variants()) {
    // Clears what the host recorded before, so the allocations and frees counted below belong to
    // this run alone.
    host::JobHost::Instance().Reset();
    ConvProblem p(kConvCases[0], 2);
    Run(v, JobId::ConvJob, &p.r, p.Items(), Splits()[1]);
    const auto allocations = host::JobHost::Instance().Allocations();
    ASSERT_FALSE(allocations.empty());
    for (const auto& a : allocations) {
      EXPECT_EQ(a.size, 61440);
      EXPECT_EQ(a.alignment, 64);
      EXPECT_EQ(a.allocator, 2);
    }
    EXPECT_LE(allocations.size(), 8u);  // at most one per worker's call
    EXPECT_EQ(host::JobHost::Instance().Frees().size(), allocations.size());
    EXPECT_EQ(host::JobHost::Instance().LiveBlocks(), 0u);
    EXPECT_TRUE(host::JobHost::Instance().AllocatorErrors().empty());
  }
}

// One matrix product and one convolution at once, each on 8 workers: the same as one worker each.
TEST_F(ConvJobs, ConcurrentMatMulAndConvEqualOneWorker) {
  for (const VariantPair& v : Variants()) {
    const auto bodies = gemmtest::Bodies(v);
    // Builds the problem from fixed arguments. Calling it twice gives equal inputs with separate
    // output buffers, which the two runs below need.
    auto product = [] { return gemmtest::Problem(70, 50, 90, true, false, false, {3}, {false}, {true}, 0, 9); };
    const ConvCase cc{"big", 2, 1, 8, 20, {1, 24, 24}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {1, 1, 1}, false, true, kMin};
    gemmtest::Problem single = product(), parallel = product();
    ConvProblem convSingle(cc, 4), convParallel(cc, 4);
    gemmtest::MatMulRecord rs = single.Record(8, 16, 32), rp = parallel.Record(8, 16, 32);
    host::RunOptions one;
    host::JobHost::Instance().RunParallelFor(bodies[int(JobId::MatMulJob)], &rs, single.batchItems * rs.tilesPerBatch, one);
    host::JobHost::Instance().RunParallelFor(bodies[int(JobId::ConvJob)], &convSingle.r, convSingle.Items(), one);
    host::RunOptions eight;
    eight.workers = 8;
    eight.policy = host::RangePolicy::SmallRanges;
    eight.chunk = 1;
    // The thread works on locals captured by reference, so it has to be joined before they go out
    // of scope.
    std::thread t([&] {
      host::JobHost::Instance().RunParallelFor(bodies[int(JobId::ConvJob)], &convParallel.r, convParallel.Items(), eight);
    });
    host::JobHost::Instance().RunParallelFor(bodies[int(JobId::MatMulJob)], &rp, parallel.batchItems * rp.tilesPerBatch, eight);
    // The convolution's output may still be changing until this returns, so the join has to come
    // before the comparisons and the check for live blocks.
    t.join();
    ExpectSame(parallel.c, single.c, std::string("MatMul, ") + v.jobs->name);
    ExpectSame(convParallel.y, convSingle.y, std::string("Conv, ") + v.jobs->name);
    EXPECT_EQ(host::JobHost::Instance().LiveBlocks(), 0u);
    EXPECT_TRUE(host::JobHost::Instance().AllocatorErrors().empty());
  }
}

// ---- Scatter jobs: three axes always, one item per channel ----

struct ScatterCase {
  const char* name;
  // The output extents are given and not derived, so some taps fall outside. In the overlapping
  // case input row 3 with kernel row 2 lands on 3 * 2 + 2 - 1 = 7, beyond the 7 output rows.
  std::array<int32_t, 3> in, kernel, stride, pad, dilation, out;
  bool hasBias;
};
const ScatterCase kScatterCases[] = {
    {"stride 2, kernel 2 on 3x3", {1, 3, 3}, {1, 2, 2}, {1, 2, 2}, {0, 0, 0}, {1, 1, 1}, {1, 6, 6}, true},
    {"stride 2, kernel 3, overlapping", {1, 4, 4}, {1, 3, 3}, {1, 2, 2}, {0, 1, 1}, {1, 1, 1}, {1, 7, 8}, true},
    {"three axes with dilation", {2, 3, 4}, {2, 2, 3}, {2, 1, 2}, {1, 0, 1}, {1, 2, 1}, {3, 5, 8}, false},
};

int32_t Product(const std::array<int32_t, 3>& a) { return a[0] * a[1] * a[2]; }

struct ScatterProblem {
  ScatterCase c;
  // Two consecutive output channels share an input plane: channels 0 and 1 read plane 0, and
  // channel 5 reads plane 5 / 2 = 2.
  int32_t channels = 6, channelsPerPlane = 2;
  std::vector<float> x, w, bias, y;
  ScatterProblem(const ScatterCase& c_, uint32_t seed) : c(c_) {
    std::mt19937 rng(seed);
    // The five extra values are the lead-in that xOffset skips in the transposed convolution test.
    x = gemmtest::RandomFloats(size_t(channels / channelsPerPlane) * Product(c.in) + 5, rng);
    w = gemmtest::RandomFloats(size_t(channels) * Product(c.kernel), rng);
    bias = gemmtest::RandomFloats(channels, rng);
    // Nine more than the results: three before them, matching yOffset = 3 in both scatter tests,
    // and six after. Reference fills its vector alike, so a stray write on either side is seen.
    y.assign(size_t(channels) * Product(c.out) + 9, 5.0f);
  }
  // out[o] = bias + sum over kernel offsets in ascending order of value(k) * weight(k), where at
  // most one input position reaches o for each k. `columns` reads the column matrix instead
  // (no weights).
  std::vector<float> Reference(const float* values, int32_t valuesPerChannel, int32_t valuesPerPlane, bool weights,
                               int32_t offset) const {
    std::vector<float> want(y.size(), 5.0f);
    const int32_t outSize = Product(c.out), kss = Product(c.kernel);
    for (int32_t ch = 0; ch < channels; ++ch)
      for (int32_t o = 0; o < outSize; ++o) {
        const int32_t oc[3] = {o / (c.out[1] * c.out[2]), o / c.out[2] % c.out[1], o % c.out[2]};
        float s = c.hasBias ? bias[ch] : 0.0f;
        for (int32_t k = 0; k < kss; ++k) {
          const int32_t kk[3] = {k / (c.kernel[1] * c.kernel[2]), k / c.kernel[2] % c.kernel[1], k % c.kernel[2]};
          int32_t ic[3];
          bool hit = true;
          for (int a = 0; a < 3 && hit; ++a) {
            // Solves the scatter rule o = i * stride + k * dilation - pad for i. With stride 2 and
            // pad 1, output 0 gets nothing from k = 0 (1 is odd), input 0 from k = 1, and nothing
            // from k = 2 (-1). The sign is tested first, as -2 % 2 is also 0.
            const int32_t num = oc[a] + c.pad[a] - kk[a] * c.dilation[a];
            hit = num >= 0 && num % c.stride[a] == 0 && num / c.stride[a] < c.in[a];
            ic[a] = hit ? num / c.stride[a] : 0;
          }
          if (!hit) continue;
          const int32_t pos = (ic[0] * c.in[1] + ic[1]) * c.in[2] + ic[2];
          if (weights) {
            const float v = values[offset + size_t(ch / channelsPerPlane) * valuesPerPlane + pos];
            // Product and sum are rounded separately whichever variant runs, unlike in the
            // convolution.
            s = w[size_t(ch) * kss + k] * v + s;
          } else {
            // The column matrix is ordered by channel, then kernel offset, then input position.
            // This branch ignores the offset and plane arguments, just as the weighted one ignores
            // valuesPerChannel.
            s = s + values[size_t(ch) * valuesPerChannel + size_t(k) * Product(c.in) + pos];
          }
        }
        want[size_t(ch) * outSize + o + 3] = s;
      }
    return want;
  }
};

struct TransposeRecord {
  const float* x;
  const float* w;
  const float* bias;
  float* y;
  uint8_t hasBias, padding[3];
  int32_t yOffset, xOffset, xPlaneStride, weightsPerChannel, outSize, unused56, channelsPerPlane, outPlane, inPlane;
  int32_t inShape[3], kernelShape[3], outShape[3], strides[3], pads[3], dilations[3];
};
static_assert(offsetof(TransposeRecord, inShape) == 72 && sizeof(TransposeRecord) == 144);

struct Col2ImRecord {
  const float* columns;
  uint64_t unused8;
  const float* bias;
  float* y;
  uint8_t hasBias, padding[3];
  int32_t yOffset, unused40, columnRows, columnCols, imageSize, unused56, imagePlane, columnPlane;
  int32_t colShape[3], kernelShape[3], imageShape[3], strides[3], pads[3], dilations[3];
};
// The six axis arrays end at 140, and the alignment of the pointers rounds the size up to 144.
// This record's arrays start 4 bytes earlier than TransposeRecord's, so the two are not
// interchangeable.
static_assert(offsetof(Col2ImRecord, colShape) == 68 && sizeof(Col2ImRecord) == 144);

template <typename Record>
void SetAxes(Record& r, const ScatterCase& c) {
  // A template because both scatter records name these arrays alike but keep them at different
  // offsets.
  for (int a = 0; a < 3; ++a) r.strides[a] = c.stride[a], r.pads[a] = c.pad[a], r.dilations[a] = c.dilation[a];
}

// The transposed convolution: each output channel from its input plane (xOffset and plane
// strides included), in the same bits in both variants.
TEST_F(ConvJobs, TransposedConvolutionEqualsTheGather) {
  for (const VariantPair& v : Variants()) {
    for (const ScatterCase& c : kScatterCases) {
      ScatterProblem p(c, 21);
      TransposeRecord r{};
      r.x = p.x.data(), r.w = p.w.data(), r.bias = p.bias.data(), r.y = p.y.data();
      // The offsets are nonzero so that ignoring them would shift the result. They must match the
      // 5 passed to Reference and the 3 it adds to its output index.
      r.hasBias = c.hasBias, r.yOffset = 3, r.xOffset = 5, r.xPlaneStride = Product(c.in);
      r.weightsPerChannel = Product(c.kernel), r.outSize = Product(c.out), r.channelsPerPlane = p.channelsPerPlane;
      r.outPlane = c.out[1] * c.out[2], r.inPlane = c.in[1] * c.in[2];
      for (int a = 0; a < 3; ++a) r.inShape[a] = c.in[a], r.kernelShape[a] = c.kernel[a], r.outShape[a] = c.out[a];
      SetAxes(r, c);
      Run(v, JobId::ConvTransposeJob, &r, p.channels, Splits()[2]);
      ExpectSame(p.y, p.Reference(p.x.data(), 0, Product(c.in), true, 5), std::string(c.name) + ", " + v.jobs->name);
    }
  }
}

// Col2Im: the column matrix of each channel (kernel offsets by input positions, as the forward
// convolution of the image shape lays it out) scattered back; uncovered positions keep the bias.
TEST_F(ConvJobs, Col2ImEqualsTheGather) {
  for (const VariantPair& v : Variants()) {
    for (const ScatterCase& c : kScatterCases) {
      ScatterProblem p(c, 22);
      std::mt19937 rng(5);
      // Each channel has its own matrix with one row per kernel offset and one column per input
      // position, so nothing is shared between channels here.
      const int32_t perChannel = Product(c.kernel) * Product(c.in);
      const std::vector<float> columns = gemmtest::RandomFloats(size_t(p.channels) * perChannel, rng);
      Col2ImRecord r{};
      r.columns = columns.data(), r.bias = p.bias.data(), r.y = p.y.data();
      r.hasBias = c.hasBias, r.yOffset = 3, r.columnRows = Product(c.kernel), r.columnCols = Product(c.in);
      r.imageSize = Product(c.out), r.imagePlane = c.out[1] * c.out[2], r.columnPlane = c.in[1] * c.in[2];
      for (int a = 0; a < 3; ++a) r.colShape[a] = c.in[a], r.kernelShape[a] = c.kernel[a], r.imageShape[a] = c.out[a];
      SetAxes(r, c);
      Run(v, JobId::Col2ImJob, &r, p.channels, Splits()[3]);
      ExpectSame(p.y, p.Reference(columns.data(), perChannel, 0, false, 0), std::string(c.name) + ", " + v.jobs->name);
    }
  }
}

TEST_F(ConvJobs, FreeBuffersFreesWhatIsSet) {
  for (const VariantPair& v : Variants()) {
    host::JobHost::Instance().Reset();
    struct {
      void* block0;
      void* block1;
      int32_t allocator;
    } record{nullptr, nullptr, 2};
    const auto bodies = gemmtest::Bodies(v);
    // With both pointers null the job must not reach the host's free function at all.
    host::JobHost::Instance().RunSingle(bodies[int(JobId::FreeBuffersJob)], &record);
    EXPECT_TRUE(host::JobHost::Instance().Frees().empty());
    using MallocFn = void* (*)(int64_t, int32_t, int32_t, int32_t);
    // The block comes from the host's own allocator, so the host can count it as live and match
    // its release. The 2 passed here is the value held in record.allocator.
    record.block1 = reinterpret_cast<MallocFn>(
        host::JobHost::ExternalFor("Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::Malloc"))(64, 64, 2, 0);
    // block0 is still null, so this also shows that an empty first pointer does not keep the
    // second block from being freed.
    host::JobHost::Instance().RunSingle(bodies[int(JobId::FreeBuffersJob)], &record);
    ASSERT_EQ(host::JobHost::Instance().Frees().size(), 1u);
    EXPECT_EQ(host::JobHost::Instance().Frees()[0].pointer, record.block1);
    EXPECT_EQ(host::JobHost::Instance().LiveBlocks(), 0u);
    EXPECT_TRUE(host::JobHost::Instance().AllocatorErrors().empty());
  }
}

}  // namespace
