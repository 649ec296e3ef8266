// The normalisation jobs, white-box in both variants on 8 workers over every split (ranges that
// start mid-plane and mid-row among them), in place and into a separate array: each against its
// formula written here, with this processor's own rsqrtss for the estimated reciprocal square
// root; LRN against the window walk of the ranges the host actually handed out.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using tensortest::SameFloat;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;


// One Newton step on the estimate r0: algebraically 0.5 * r0 * (3 - v * r0 * r0). The grouping
// sets the rounding, so regrouping the factors can change the last bits that the expected values
// rest on.
float Refined(float v) {
  const float r0 = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(v)));
  return (r0 * -0.5f) * ((v * r0) * r0 + -3.0f);
}

// Same arguments give the same values, so a failing element can be reproduced. Callers pass lo = 0
// for variances and mean squares, which keeps the argument of the root positive once epsilon is
// added.
std::vector<float> Random(size_t n, uint32_t seed, float lo = -4.0f, float hi = 4.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// The job receives this as a bare pointer, so field order and widths are the contract. padding
// fills the gap before the 8-byte pointers: 4 + 3 * 4 + 6 * 8 = 64 bytes.
struct ChannelRecord {  // batch normalisation; channel scale-bias uses its own below
  float epsilon;
  int32_t channels, inner, padding;
  const float* input;
  const float* scale;
  const float* bias;
  const float* mean;
  const float* variance;
  float* output;
};
// Without an epsilon the two counts already fill the 8 bytes before the first pointer, so no
// padding field is needed.
struct ScaleBiasRecord {
  int32_t channels, inner;
  const float* input;
  const float* scale;
  const float* bias;
  float* output;
};
// stats holds a mean and variance pair for each plane (batch item times channel), while scale and
// bias have one entry per channel.
struct InstanceRecord {
  float epsilon;
  int32_t channels, inner, padding;
  const float* input;
  const float* scale;
  const float* bias;
  const float* stats;
  float* output;
};
// Here the job's index counts rows. stats holds a mean and variance pair per row; scale and bias
// are indexed by the position within the row.
struct LayerRecord {
  float epsilon;
  int32_t rowLength;
  uint64_t reserved;
  const float* input;
  const float* scale;
  const float* bias;
  const float* stats;
  float* output;
};
// meanSquare has a single value per row; there is neither a mean to subtract nor a bias to add.
struct RmsRecord {
  float epsilon;
  int32_t rowLength;
  uint64_t reserved;
  const float* input;
  const float* scale;
  const float* meanSquare;
  float* output;
};
// before and after count the neighbouring channels in the window, and outerStride is the distance
// in floats from one batch item to the next.
struct LrnRecord {
  int32_t channels, inner, outerStride, before, after;
  float bias, beta, alpha;
  const float* input;
  float* output;
};
static_assert(sizeof(ChannelRecord) == 64 && sizeof(ScaleBiasRecord) == 40 && sizeof(InstanceRecord) == 56 &&
              sizeof(LayerRecord) == 56 && sizeof(RmsRecord) == 48 && sizeof(LrnRecord) == 48);

class NormalizationJobs : public tensortest::TensorJobs {};

// A failed ASSERT leaves only this helper, so the calling test goes on to its next comparison. The
// size check comes first because the loop indexes both vectors.
void ExpectAll(const std::vector<float>& got, const std::vector<float>& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_TRUE(SameFloat(got[i], want[i])) << where << ": element " << i << " " << got[i] << " vs " << want[i];
}

struct PlaneShape {
  int32_t batch, channels, inner;
};
// The inner lengths lie below eight, above it with a remainder (37 = 4 * 8 + 5), exactly at eight,
// and at one, where the channel changes with each element.
const PlaneShape kPlanes[] = {{2, 3, 7}, {2, 3, 37}, {1, 5, 8}, {3, 2, 1}};

// Batch normalisation, scale-bias and instance normalisation: per element of a flat tensor, with
// the channel (and plane) of its index whatever range it falls in.
TEST_F(NormalizationJobs, ChannelJobsEqualTheirFormulas) {
  for (const VariantPair& v : Variants()) {
    for (const PlaneShape& sh : kPlanes) {
      const int32_t total = sh.batch * sh.channels * sh.inner, planes = sh.batch * sh.channels;
      const std::vector<float> x = Random(total, 1), scale = Random(sh.channels, 2), bias = Random(sh.channels, 3),
                               mean = Random(sh.channels, 4), variance = Random(sh.channels, 5, 0.0f, 3.0f),
                               stats = Random(2 * planes, 6, 0.0f, 3.0f);
      std::vector<float> wantBatch(total), wantScale(total), wantInstance(total);
      const float eps = 1e-3f;
      for (int32_t i = 0; i < total; ++i) {
        // For batch 2, channels 3, inner 7, element 30 lies in plane 4, which is channel 1 of the
        // second batch item; its statistics are stats[8] and stats[9].
        const int32_t p = i / sh.inner, c = p % sh.channels;
        wantBatch[i] = (x[i] - mean[c]) * (Refined(eps + variance[c]) * scale[c]) + bias[c];
        wantScale[i] = x[i] * scale[c] + bias[c];
        // Instance normalisation divides by a true square root, unlike the refined estimate above.
        // The mean is scaled before the subtraction, which rounds differently from (x - mean) * s.
        const float s = 1.0f / std::sqrt(stats[2 * p + 1] + eps);
        wantInstance[i] = ((x[i] * s) - (s * stats[2 * p])) * scale[c] + bias[c];
      }
      for (const Split& split : Splits()) {
        for (bool inPlace : {false, true}) {
          const std::string where = tensortest::Describe(v, split) + (inPlace ? ", in place" : "") + ", inner " +
                                    std::to_string(sh.inner);
          // The filler 9.0 exposes elements the job never wrote. In place, out starts as a copy so
          // that x stays intact for the later runs.
          std::vector<float> out = inPlace ? x : std::vector<float>(total, 9.0f);
          ChannelRecord b{eps, sh.channels, sh.inner, 0, inPlace ? out.data() : x.data(), scale.data(), bias.data(),
                          mean.data(), variance.data(), out.data()};
          Run(v, JobId::BatchNormalizationJob, &b, total, split);
          ExpectAll(out, wantBatch, "batch norm, " + where);
          // Assigning a new vector can replace the buffer, so the next record must take its
          // pointers after this line.
          out = inPlace ? x : std::vector<float>(total, 9.0f);
          ScaleBiasRecord sb{sh.channels, sh.inner, inPlace ? out.data() : x.data(), scale.data(), bias.data(), out.data()};
          Run(v, JobId::ChannelScaleBiasJob, &sb, total, split);
          ExpectAll(out, wantScale, "scale-bias, " + where);
          out = inPlace ? x : std::vector<float>(total, 9.0f);
          InstanceRecord in{eps, sh.channels, sh.inner, 0, inPlace ? out.data() : x.data(), scale.data(), bias.data(),
                            stats.data(), out.data()};
          Run(v, JobId::InstanceNormalizationJob, &in, total, split);
          ExpectAll(out, wantInstance, "instance norm, " + where);
        }
      }
    }
  }
}

// An output one element above its input goes one element at a time in ascending order: each
// element reads the previous element's result.
TEST_F(NormalizationJobs, OutputJustAboveTheInputGoesInOrder) {
  for (const VariantPair& v : Variants()) {
    // One element more than the job's 40, as the output is shifted up by one.
    std::vector<float> buffer = Random(41, 8);
    const float scale[1] = {0.5f}, bias[1] = {1.0f};
    std::vector<float> want = buffer;
    // Reads want[i] after the previous step has overwritten it: a first element of 0 gives 1, 1.5,
    // 1.75 and so on. Computing from the original values would describe a different result.
    for (int32_t i = 0; i < 40; ++i) want[i + 1] = want[i] * 0.5f + 1.0f;
    ScaleBiasRecord sb{1, 40, buffer.data(), scale, bias, buffer.data() + 1};
    // RunOnce takes no Split. With chained elements, ranges run out of order would change the
    // result.
    RunOnce(v, JobId::ChannelScaleBiasJob, &sb, 40);
    ExpectAll(buffer, want, v.jobs->name);
  }
}

// Layer and RMS normalisation: blocks of 32 per row; in each block the first n - n % 8 elements
// by the lane association, the rest by the single-element one (rowLength 37: lanes 0-31, then
// 32-36 single).
TEST_F(NormalizationJobs, RowJobsEqualTheirBlockFormulas) {
  for (const VariantPair& v : Variants()) {
    // 8 is all lanes, 5 all single, 64 two full blocks, and 47 a full block followed by 8 lane
    // elements and 7 single ones.
    for (int32_t rowLength : {37, 8, 5, 64, 47}) {
      const int32_t rows = 9, total = rows * rowLength;
      const std::vector<float> x = Random(total, 11), scale = Random(rowLength, 12), bias = Random(rowLength, 13),
                               stats = Random(2 * rows, 14, 0.0f, 2.0f), meanSquare = Random(rows, 15, 0.0f, 2.0f);
      const float eps = 1e-5f;
      std::vector<float> wantLayer(total), wantRms(total);
      for (int32_t r = 0; r < rows; ++r) {
        const float mean = stats[2 * r], rl = Refined(eps + stats[2 * r + 1]), rr = Refined(eps + meanSquare[r]);
        for (int32_t k = 0; k < rowLength; ++k) {
          // n is the length of the block holding k. With rowLength 47 the second block has n = 15,
          // so k = 39 is still a lane element and k = 40 is the first single one.
          const int32_t n = std::min(32, rowLength - k / 32 * 32);
          const bool lane = k % 32 < n - n % 8;
          const float xi = x[size_t(r) * rowLength + k];
          // Both branches are the same formula on paper and differ only in rounding, so the choice
          // must follow the block layout.
          wantLayer[size_t(r) * rowLength + k] =
              lane ? (scale[k] * rl) * (xi - mean) + bias[k] : ((xi - mean) * scale[k]) * rl + bias[k];
          wantRms[size_t(r) * rowLength + k] = (xi * scale[k]) * rr;
        }
      }
      for (const Split& split : Splits()) {
        for (bool inPlace : {false, true}) {
          const std::string where = tensortest::Describe(v, split) + ", rowLength " + std::to_string(rowLength);
          std::vector<float> out = inPlace ? x : std::vector<float>(total, 9.0f);
          LayerRecord l{eps, rowLength, 0, inPlace ? out.data() : x.data(), scale.data(), bias.data(), stats.data(), out.data()};
          // The count passed is rows, not elements, so a split can divide the work only between
          // rows.
          Run(v, JobId::LayerNormalizationJob, &l, rows, split);
          ExpectAll(out, wantLayer, "layer norm, " + where);
          out = inPlace ? x : std::vector<float>(total, 9.0f);
          RmsRecord m{eps, rowLength, 0, inPlace ? out.data() : x.data(), scale.data(), meanSquare.data(), out.data()};
          Run(v, JobId::RmsNormalizationJob, &m, rows, split);
          ExpectAll(out, wantRms, "RMS norm, " + where);
        }
      }
    }
  }
}

// A zero variance + epsilon gives NaN through the estimate's Newton step; rowLength 0 writes
// nothing.
TEST_F(NormalizationJobs, ZeroVarianceAndEmptyRows) {
  for (const VariantPair& v : Variants()) {
    const std::vector<float> x = Random(16, 21), scale(16, 1.0f), bias(16, 0.0f), zeros(16, 0.0f);
    std::vector<float> out(16, 9.0f);
    // The reciprocal square root estimate of 0 is infinity, and 0 times infinity in the refinement
    // is NaN. A plain 1 / sqrt(0) would give infinite outputs instead, so this check tells the two
    // apart.
    ChannelRecord b{0.0f, 1, 16, 0, x.data(), scale.data(), bias.data(), zeros.data(), zeros.data(), out.data()};
    Run(v, JobId::BatchNormalizationJob, &b, 16, Splits()[2]);
    for (float o : out) EXPECT_TRUE(std::isnan(o));
    std::fill(out.begin(), out.end(), 9.0f);
    LayerRecord l{0.0f, 0, 0, x.data(), scale.data(), bias.data(), zeros.data(), out.data()};
    Run(v, JobId::LayerNormalizationJob, &l, 4, Splits()[1]);
    // A negative row length must leave the output untouched too, just like the zero above.
    RmsRecord m{0.0f, -3, 0, x.data(), scale.data(), zeros.data(), out.data()};
    Run(v, JobId::RmsNormalizationJob, &m, 4, Splits()[1]);
    for (float o : out) EXPECT_EQ(o, 9.0f);
  }
}

// LRN over the ranges handed out: per column segment the direct window sum at its first channel,
// then moved channel by channel (top growing, both ends moving, whole axis, start moving).
std::vector<float> LrnReference(const VariantPair& v, const LrnRecord& d, const std::vector<float>& x,
                                const std::vector<host::HandedRange>& ranges, std::vector<float> out) {
  // The power routine comes from the variant's own math table, so expected values carry the same
  // rounding as that routine.
  const mathtest::FloatRoutine* pow = mathtest::FindFloat(*v.math, "MathPow");
  const int32_t C = d.channels;
  // The running sum restarts wherever a range begins and gathers rounding error from there, so the
  // expected bits depend on the ranges.
  for (const host::HandedRange& r : ranges) {
    for (int32_t q = r.begin; q < r.end;) {
      // Job indices run through the channels first, but memory keeps a channel's inner elements
      // together. With C = 5, inner = 3 and outerStride = 15, q = 23 gives c = 3, s = 1, n = 1 and
      // the element at 15 + 3 * 3 + 1 = 25.
      const int32_t c = q % C, t = q / C, s = t % d.inner, n = t / d.inner;
      // A segment stops at the end of its column or of the range: with C = 5, the range [3, 12)
      // splits into 3-4, 5-9 and 10-11.
      const int32_t cEnd = std::min(C, c + (r.end - q));
      auto at = [&](int32_t j) { return x[size_t(n) * d.outerStride + size_t(j) * d.inner + s]; };
      float S = 0.0f;
      for (int32_t j = std::max(0, c - d.before); j <= std::min(C - 1, c + d.after); ++j) S = S + at(j) * at(j);
      for (int32_t k = c; k < cEnd; ++k) {
        if (k > c) {
          // Channel k + after enters if it exists, and k - before - 1 leaves once k exceeds
          // before. With C = 9, before = 1, after = 3: k = 1 only adds channel 4, k = 2 adds 5 and
          // drops 0, k = 6 only drops 4.
          const bool grows = k + d.after <= C - 1, moves = k > d.before;
          const float e = grows ? at(k + d.after) * at(k + d.after) : 0.0f;
          const float l = moves ? at(k - d.before - 1) * at(k - d.before - 1) : 0.0f;
          // The difference is formed before it is added; (S + e) - l could round differently.
          if (grows && moves) S = S + (e - l);
          else if (grows) S = S + e;
          else if (moves) S = S - l;
        }
        out[size_t(n) * d.outerStride + size_t(k) * d.inner + s] = pow->scalar2(d.alpha * S + d.bias, -d.beta) * at(k);
      }
      q += cEnd - c;
    }
  }
  return out;
}

TEST_F(NormalizationJobs, LrnFollowsEachSplitsSegments) {
  struct LrnCase {
    int32_t batch, channels, inner, before, after;
  };
  // The third case has a window wider than the axis, so the sum never changes along a column. The
  // last has before = 0, so a channel leaves at each step after the first.
  const LrnCase cases[] = {{2, 5, 3, 2, 2}, {1, 9, 4, 1, 3}, {2, 4, 2, 6, 7}, {1, 16, 5, 0, 2}};
  for (const VariantPair& v : Variants()) {
    for (const LrnCase& lc : cases) {
      const int32_t total = lc.batch * lc.channels * lc.inner;
      const std::vector<float> x = Random(total, 31);
      for (const Split& split : Splits()) {
        std::vector<float> out(total, 9.0f);
        LrnRecord r{lc.channels, lc.inner, lc.channels * lc.inner, lc.before, lc.after, 1.5f, 0.75f, 0.1f, x.data(), out.data()};
        void* bodies[flare::kJobCount];
        v.jobs->fillBodies(bodies);
        host::RunOptions options;
        options.workers = 8, options.policy = split.policy, options.seed = split.seed, options.chunk = split.chunk;
        // The host is called directly because its result lists the ranges, which the reference
        // needs.
        const host::RunResult run = host::JobHost::Instance().RunParallelFor(
            reinterpret_cast<host::JobEntryFn>(bodies[int(JobId::LrnJob)]), &r, total, options);
        ExpectAll(out, LrnReference(v, r, x, run.ranges, std::vector<float>(total, 9.0f)),
                  "LRN C " + std::to_string(lc.channels) + ", " + tensortest::Describe(v, split));
        // Whatever the split, every output is near the direct window sum's.
        const mathtest::FloatRoutine* pow = mathtest::FindFloat(*v.math, "MathPow");
        for (int32_t q = 0; q < total; ++q) {
          const int32_t c = q % lc.channels, t = q / lc.channels, s = t % lc.inner, n = t / lc.inner;
          // Summing afresh in double for each output avoids the drift of a moving sum, and gives a
          // check that does not share the reference's sliding logic.
          double S = 0;
          for (int32_t j = std::max(0, c - lc.before); j <= std::min(lc.channels - 1, c + lc.after); ++j) {
            const double e = x[size_t(n) * r.outerStride + size_t(j) * lc.inner + s];
            S += e * e;
          }
          const size_t i = size_t(n) * r.outerStride + size_t(c) * lc.inner + s;
          EXPECT_NEAR(out[i], pow->scalar2(float(0.1 * S + 1.5), -0.75f) * x[i], 1e-4);
        }
      }
    }
  }
}

}  // namespace
