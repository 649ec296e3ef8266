// Pooling and region-of-interest align in both variants on 8 workers, against references written
// from the formulas: window clipping and divisors, windows wholly in the padding, the NaN rule of
// the running maximum, the four-output path against the blocked single-output sums, and RoI align's
// box sizes, sample skipping, max mode and its bad batch items.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "guarded_buffer.h"
#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using mathtest::Bits;
using mathtest::FloatFromBits;
using tensortest::Guarded;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kLowest = -3.4028235e38f;

struct Pool3DRecord {
  const float* input;
  float* output;
  int32_t in[3], out[3], kernel[3], stride[3], pad[3];
  int32_t padding;
};
struct Pool2DRecord {
  const float* input;
  float* output;
  int32_t inHeight, inWidth, outHeight, outWidth, kernelHeight, kernelWidth, strideHeight, strideWidth, padTop,
      padLeft;
};
static_assert(sizeof(Pool3DRecord) == 80 && sizeof(Pool2DRecord) == 56);

// Sum of a window row as the single-output path forms it.
float BlockedRowSum(float sum, const float* row, int w) {
  int j = 0;
  if (w >= 8) {
    float p[4] = {sum, 0, 0, 0}, q[4] = {0, 0, 0, 0};
    for (; j + 8 <= w; j += 8)
      for (int l = 0; l < 4; ++l) {
        p[l] += row[j + l];
        q[l] += row[j + 4 + l];
      }
    const float v0 = p[0] + q[0], v1 = p[1] + q[1], v2 = p[2] + q[2], v3 = p[3] + q[3];
    sum = (v1 + v3) + (v0 + v2);
  }
  for (; j < w; ++j) sum += row[j];
  return sum;
}

// The pool over [0, n) as one range; `fourPath` says whether the four-output path may be taken.
std::vector<float> PoolReference(const Pool3DRecord& r, const std::vector<float>& in, bool average) {
  const int planes = int(in.size()) / (r.in[0] * r.in[1] * r.in[2]);
  std::vector<float> out;
  auto clip = [](int start, int k, int size, int* lo) {
    *lo = std::max(start, 0);
    return std::min(start + k, size) - *lo;
  };
  for (int pl = 0; pl < planes; ++pl)
    for (int z = 0; z < r.out[0]; ++z)
      for (int y = 0; y < r.out[1]; ++y) {
        int zLo, yLo;
        const int zn = clip(z * r.stride[0] - r.pad[0], r.kernel[0], r.in[0], &zLo);
        const int yn = clip(y * r.stride[1] - r.pad[1], r.kernel[1], r.in[1], &yLo);
        int fourLeft = 0;  // outputs still owed by a four-output group
        for (int x = 0; x < r.out[2]; ++x) {
          if (zn <= 0 || yn <= 0) {
            out.push_back(average ? FloatFromBits(0xFFC00000u) : kLowest);
            continue;
          }
          const int start = x * r.stride[2] - r.pad[2];
          if (fourLeft == 0 && r.out[2] - x >= 4 && (r.stride[2] == 1 || r.stride[2] == 2) && start >= 0 &&
              start - 0 + 3 * r.stride[2] + r.kernel[2] <= r.in[2])
            fourLeft = 4;
          int xLo;
          const int xn = clip(start, r.kernel[2], r.in[2], &xLo);
          float acc = average ? 0.0f : kLowest;
          if (xn <= 0) {
            out.push_back(average ? 0.0f : kLowest);
            continue;
          }
          for (int zz = zLo; zz < zLo + zn; ++zz)
            for (int yy = yLo; yy < yLo + yn; ++yy) {
              const float* row = &in[((size_t(pl) * r.in[0] + zz) * r.in[1] + yy) * r.in[2] + xLo];
              if (!average) {
                for (int j = 0; j < xn; ++j) acc = acc > row[j] ? acc : row[j];
              } else if (fourLeft > 0) {
                for (int j = 0; j < xn; ++j) acc += row[j];
              } else {
                acc = BlockedRowSum(acc, row, xn);
              }
            }
          if (fourLeft > 0) --fourLeft;
          out.push_back(average ? acc * (1.0f / float(xn * yn * zn)) : acc);
        }
      }
  return out;
}

class PoolJobs : public tensortest::TensorJobs {
 protected:
  // Runs a 3-D record through the 3-D job, or, with depth 1, through the 2-D job too.
  static std::vector<float> RunPool(const VariantPair& v, const Split& s, Pool3DRecord r, const std::vector<float>& in,
                                    int32_t n, bool average, bool twoD) {
    Guarded<float> out(n);
    r.input = in.data();
    r.output = out.data();
    if (twoD) {
      Pool2DRecord d{r.input, r.output, r.in[1], r.in[2], r.out[1], r.out[2], r.kernel[1], r.kernel[2],
                     r.stride[1], r.stride[2], r.pad[1], r.pad[2]};
      Run(v, average ? JobId::AveragePool2DJob : JobId::MaxPool2DJob, &d, n, s);
    } else {
      Run(v, average ? JobId::AveragePool3DJob : JobId::MaxPool3DJob, &r, n, s);
    }
    EXPECT_TRUE(out.GuardsIntact());
    return out.Values();
  }
};

void ExpectSame(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(Bits(got[i]), Bits(want[i])) << what << " at " << i << ": " << got[i] << " vs " << want[i];
}

// 3x3 windows, stride 1, pad 1 on a 4x4 plane of ones times the divisor: corners, edges, inside.
TEST_F(PoolJobs, AverageDivisorsOfClippedWindows) {
  std::vector<float> in(16);
  for (int i = 0; i < 16; ++i) in[i] = float(i);
  const Pool3DRecord r{nullptr, nullptr, {1, 4, 4}, {1, 4, 4}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, 0};
  for (const VariantPair& v : Variants()) {
    const auto got = RunPool(v, Splits()[0], r, in, 16, true, true);
    EXPECT_EQ(Bits(got[0]), Bits((0.0f + 1 + 4 + 5) * (1.0f / 4)));
    EXPECT_EQ(Bits(got[1]), Bits((0.0f + 1 + 2 + 4 + 5 + 6) * (1.0f / 6)));
    EXPECT_EQ(Bits(got[5]), Bits((0.0f + 1 + 2 + 4 + 5 + 6 + 8 + 9 + 10) * (1.0f / 9)));
  }
}

// Windows wholly in the padding: rows (or slices) give NaN / lowest, columns only give +0 / lowest.
// The running maximum: a NaN survives only as the last element visited; -inf stays the lowest.
TEST_F(PoolJobs, EmptyWindowsAndTheMaximumRule) {
  struct Row {
    const char* name;
    Pool3DRecord r;
    std::vector<float> in;
    uint32_t averageBits, maxBits;
  };
  const Row rows[] = {
      {"rows in the padding", {nullptr, nullptr, {1, 2, 2}, {1, 1, 1}, {1, 1, 2}, {1, 1, 1}, {0, 3, 0}, 0},
       {1, 2, 3, 4}, 0xFFC00000u, 0xFF7FFFFFu},
      {"slices in the padding", {nullptr, nullptr, {2, 1, 2}, {1, 1, 1}, {1, 1, 2}, {1, 1, 1}, {-2, 0, 0}, 0},
       {1, 2, 3, 4}, 0xFFC00000u, 0xFF7FFFFFu},
      {"columns in the padding", {nullptr, nullptr, {1, 1, 2}, {1, 1, 1}, {1, 1, 2}, {1, 1, 1}, {0, 0, 5}, 0},
       {1, 2}, 0x00000000u, 0xFF7FFFFFu},
      {"5, NaN, 1", {nullptr, nullptr, {1, 1, 3}, {1, 1, 1}, {1, 1, 3}, {1, 1, 1}, {0, 0, 0}, 0}, {5, kNaN, 1},
       0x7FC00000u, Bits(1.0f)},
      {"5, 1, NaN", {nullptr, nullptr, {1, 1, 3}, {1, 1, 1}, {1, 1, 3}, {1, 1, 1}, {0, 0, 0}, 0}, {5, 1, kNaN},
       0x7FC00000u, 0x7FC00000u},
      {"-inf", {nullptr, nullptr, {1, 1, 2}, {1, 1, 1}, {1, 1, 2}, {1, 1, 1}, {0, 0, 0}, 0}, {-kInf, -kInf},
       0xFF800000u, 0xFF7FFFFFu},
  };
  for (const VariantPair& v : Variants())
    for (const Row& row : rows)
      for (bool average : {true, false}) {
        const auto got = RunPool(v, Splits()[0], row.r, row.in, 1, average, false);
        const uint32_t want = average ? row.averageBits : row.maxBits;
        if (std::isnan(FloatFromBits(want)) && want != 0xFFC00000u) {
          EXPECT_TRUE(std::isnan(got[0])) << v.jobs->name << ", " << row.name;
        } else {
          EXPECT_EQ(Bits(got[0]), want) << v.jobs->name << ", " << row.name << (average ? ", average" : ", max");
        }
      }
}

// Random planes in 2-D and 3-D, strides 1 to 3, padding on both sides: every split against the
// reference. Window rows stay under 8 here, where both paths sum in plain order.
TEST_F(PoolJobs, AnySplitEqualsTheReference) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  const Pool3DRecord shapes[] = {
      {nullptr, nullptr, {1, 9, 13}, {1, 5, 7}, {1, 3, 3}, {1, 2, 2}, {0, 1, 1}, 0},
      {nullptr, nullptr, {1, 7, 20}, {1, 7, 18}, {1, 2, 3}, {1, 1, 1}, {0, 0, 0}, 0},
      {nullptr, nullptr, {1, 6, 14}, {1, 3, 5}, {1, 2, 4}, {1, 3, 3}, {0, 1, 2}, 0},
      {nullptr, nullptr, {4, 5, 11}, {3, 3, 6}, {2, 3, 3}, {2, 2, 2}, {1, 1, 1}, 0},
  };
  for (const Pool3DRecord& r : shapes) {
    const int planes = 3;
    std::vector<float> in(planes * r.in[0] * r.in[1] * r.in[2]);
    for (float& f : in) f = value(rng);
    in[5] = kNaN;
    const int32_t n = planes * r.out[0] * r.out[1] * r.out[2];
    for (bool average : {true, false}) {
      const auto want = PoolReference(r, in, average);
      for (const VariantPair& v : Variants())
        for (const Split& s : Splits())
          for (bool twoD : {false, true}) {
            if (twoD && r.in[0] != 1) continue;
            const auto got = RunPool(v, s, r, in, n, average, twoD);
            for (int32_t i = 0; i < n; ++i)
              ASSERT_TRUE(tensortest::SameFloat(got[i], want[i]))
                  << tensortest::Describe(v, s) << (twoD ? ", 2-D" : ", 3-D") << " at " << i;
          }
    }
  }
}

// Window rows of 8 and more: the four-output path sums in plain order, single outputs in blocks of
// 8; one range, so which outputs take which path is fixed.
TEST_F(PoolJobs, LongWindowRowsSumInBlocks) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  const Pool3DRecord r{nullptr, nullptr, {1, 3, 40}, {1, 2, 14}, {1, 2, 19}, {1, 1, 2}, {0, 0, 3}, 0};
  std::vector<float> in(2 * 3 * 40);
  for (float& f : in) f = value(rng);
  const auto want = PoolReference(r, in, true);
  for (const VariantPair& v : Variants())
    ExpectSame(RunPool(v, Splits()[0], r, in, 2 * 2 * 14, true, true), want, v.jobs->name);
}

// ---------------------------------------------------------------- RoI align

struct RoiRecord {
  float spatialScale;
  int32_t unused;
  int32_t channels, inHeight, inWidth, channelStride, batchStride, outHeight, outWidth;
  float densityH, densityW;
  int32_t samplingRatio, mode;
  uint8_t halfPixel, pad[3];
  const float* input;
  const float* rois;
  const int32_t* batchIndices;
  float* output;
};
static_assert(sizeof(RoiRecord) == 88);

float Rcp(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }
int32_t Trunc(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }

std::vector<float> RoiReference(const RoiRecord& d, int boxes) {
  std::vector<float> out;
  for (int r = 0; r < boxes; ++r) {
    const float* roi = d.rois + 4 * r;
    const float off = d.halfPixel ? 0.5f : 0.0f;
    const float sy = roi[1] * d.spatialScale - off, sx = roi[0] * d.spatialScale - off;
    float h = roi[3] * d.spatialScale - roi[1] * d.spatialScale, w = roi[2] * d.spatialScale - roi[0] * d.spatialScale;
    if (!d.halfPixel) {
      h = h > 1 ? h : 1;
      w = w > 1 ? w : 1;
    }
    const float rh = Rcp(float(d.outHeight)), rw = Rcp(float(d.outWidth));
    const float qh = h * rh, qw = w * rw;
    const float binH = (h - float(d.outHeight) * qh) * rh + qh, binW = (w - float(d.outWidth) * qw) * rw + qw;
    const int ny = d.samplingRatio > 0 ? d.samplingRatio : Trunc(std::ceil(h * d.densityH));
    const int nx = d.samplingRatio > 0 ? d.samplingRatio : Trunc(std::ceil(w * d.densityW));
    const int b = d.batchIndices[r];
    for (int c = 0; c < d.channels; ++c)
      for (int y = 0; y < d.outHeight; ++y)
        for (int x = 0; x < d.outWidth; ++x) {
          if (ny <= 0 || nx <= 0 || b < 0) {
            out.push_back(0.0f);
            continue;
          }
          const float* plane = d.input + d.batchStride * b + d.channelStride * c;
          const float yBase = float(y) * binH + sy, xBase = float(x) * binW + sx;
          float acc = 0.0f;
          for (int iy = 0; iy < ny; ++iy)
            for (int ix = 0; ix < nx; ++ix) {
              float ys = ((float(iy) + 0.5f) * binH) * (1.0f / float(ny)) + yBase;
              float xs = ((float(ix) + 0.5f) * binW) * (1.0f / float(nx)) + xBase;
              if (!(ys < float(d.inHeight) && ys >= -1) || !(xs < float(d.inWidth) && xs >= -1)) continue;
              ys = std::max(ys, 0.0f);
              xs = std::max(xs, 0.0f);
              int y0 = int(ys), x0 = int(xs), y1, x1;
              if (y0 >= d.inHeight - 1) { y0 = y1 = d.inHeight - 1; ys = float(y0); } else { y1 = y0 + 1; }
              if (x0 >= d.inWidth - 1) { x0 = x1 = d.inWidth - 1; xs = float(x0); } else { x1 = x0 + 1; }
              const float ly = ys - float(y0), lx = xs - float(x0), hy = 1 - ly, hx = 1 - lx;
              const float v00 = plane[y0 * d.inWidth + x0], v01 = plane[y0 * d.inWidth + x1];
              const float v10 = plane[y1 * d.inWidth + x0], v11 = plane[y1 * d.inWidth + x1];
              if (d.mode == 0) {
                acc = (acc + ((v01 * lx + v00 * hx) * hy)) + ((v11 * lx + v10 * hx) * ly);
              } else {
                for (float t : {(hx * hy) * v00, (hy * lx) * v01, (hx * ly) * v10, (lx * ly) * v11}) acc = acc > t ? acc : t;
              }
            }
          out.push_back(d.mode == 0 ? acc * (1.0f / float(std::max(ny * nx, 1))) : acc);
        }
  }
  return out;
}

class RoiAlignJobs : public tensortest::TensorJobs {};

TEST_F(RoiAlignJobs, BoxesAgainstTheReference) {
  const int C = 3, H = 7, W = 9, batches = 2;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-3.0f, 2.0f);
  std::vector<float> features(batches * C * H * W);
  for (float& f : features) f = value(rng);
  std::vector<float> negative(features.size());
  for (size_t i = 0; i < features.size(); ++i) negative[i] = -0.25f - std::fabs(features[i]);
  // x1, y1, x2, y2: ordinary boxes, one reaching past the map, one of zero size, one with NaN.
  const std::vector<float> rois = {1.0f, 1.5f, 6.0f, 5.0f,  -2.0f, 3.0f, 12.0f, 9.5f, 4.0f, 4.0f, 4.0f, 4.0f,
                                   0.5f, 0.25f, 3.75f, 2.0f, kNaN, 1.0f, 3.0f, 4.0f,  2.0f, 2.0f, 5.0f, 6.0f};
  const std::vector<int32_t> batchOf = {1, 0, 1, 0, 1, -1};  // the last names no batch item
  const int boxes = 6;
  struct Variation {
    const char* name;
    int32_t ratio, mode;
    uint8_t halfPixel;
    bool negativeMap;
  };
  const Variation variations[] = {{"average, adaptive", 0, 0, 0, false}, {"average, ratio 2", 2, 0, 1, false},
                                  {"max, ratio 2", 2, 1, 0, false},       {"max on negative features", 3, 1, 1, true},
                                  {"average, half pixel adaptive", 0, 0, 1, false}};
  for (const Variation& var : variations) {
    RoiRecord d{0.75f, 0, C, H, W, H * W, C * H * W, 2, 3, 0.9f, 1.3f, var.ratio, var.mode, var.halfPixel, {},
                (var.negativeMap ? negative : features).data(), rois.data(), batchOf.data(), nullptr};
    const auto want = RoiReference(d, boxes);
    const int32_t n = boxes * C * 2 * 3;
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        Guarded<float> out(n);
        d.output = out.data();
        Run(v, JobId::RoiAlignJob, &d, n, s);
        EXPECT_TRUE(out.GuardsIntact());
        for (int32_t i = 0; i < n; ++i)
          ASSERT_TRUE(tensortest::SameFloat(out[i], want[i]))
              << tensortest::Describe(v, s) << ", " << var.name << " at " << i << ": " << out[i] << " vs " << want[i];
        // Terms below zero never pass the zero seed (a term of -0.0, from a zero weight, replaces it).
        if (var.negativeMap) {
          for (int32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], 0.0f) << "at " << i;
        }
        // The box without a batch item is +0.0 throughout.
        for (int32_t i = 5 * C * 6; i < n; ++i) ASSERT_EQ(Bits(out[i]), 0u);
      }
  }
}

// A zero-size box is taken as 1 x 1 without half pixels; with half pixels and adaptive counts it
// has no samples and writes +0.0. Mode 2 writes nothing.
TEST_F(RoiAlignJobs, ZeroSizeBoxesAndOtherModes) {
  std::vector<float> features(16);
  for (int i = 0; i < 16; ++i) features[i] = float(i + 1);
  const std::vector<float> roi = {1.0f, 1.0f, 1.0f, 1.0f};
  const int32_t batch = 0;
  for (const VariantPair& v : Variants()) {
    for (uint8_t half : {uint8_t(0), uint8_t(1)}) {
      RoiRecord d{1.0f, 0, 1, 4, 4, 16, 16, 1, 1, 2.0f, 2.0f, 0, 0, half, {}, features.data(), roi.data(), &batch, nullptr};
      float out = -1.0f;
      d.output = &out;
      RunOnce(v, JobId::RoiAlignJob, &d, 1);
      // 1 x 1 box at (1, 1), 2 x 2 samples at 1.25 and 1.75: the bilinear mean is the value at (1.5, 1.5).
      EXPECT_EQ(Bits(out), half ? 0u : Bits(RoiReference(d, 1)[0])) << v.jobs->name;
      if (!half) {
        EXPECT_NEAR(out, 6.0f + 0.5f + 0.5f * 4.0f, 1e-3f);
      }
    }
    // Max mode over features below zero, every sample weight non-zero: +0.0.
    std::vector<float> negative(16);
    for (int i = 0; i < 16; ++i) negative[i] = -features[i];
    RoiRecord m{1.0f, 0, 1, 4, 4, 16, 16, 1, 1, 2.0f, 2.0f, 2, 1, 0, {}, negative.data(), roi.data(), &batch, nullptr};
    float maxOut = -1.0f;
    m.output = &maxOut;
    RunOnce(v, JobId::RoiAlignJob, &m, 1);
    EXPECT_EQ(Bits(maxOut), 0u) << v.jobs->name;

    RoiRecord d{1.0f, 0, 1, 4, 4, 16, 16, 1, 1, 2.0f, 2.0f, 2, 2, 0, {}, features.data(), roi.data(), &batch, nullptr};
    float out = -1.0f;
    d.output = &out;
    RunOnce(v, JobId::RoiAlignJob, &d, 1);
    EXPECT_EQ(out, -1.0f);
  }
}

}  // namespace
