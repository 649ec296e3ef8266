// Window, DFT, complex split and mel weight jobs, white-box in both variants on 8 workers over every
// split: each window against its formula over the same cosine routine and against the double
// cosine; the DFT terms against their steps over the same double routines and each row's sum
// against a direct double-precision DFT sum, forward and inverse; the complex row layouts and
// their split; the mel matrix writing exactly its triangle entries into a sentinel-filled matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using mathtest::Bits;
using mathtest::FloatFromBits;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;

// A quiet NaN with a payload of its own. A NaN compares unequal even to itself, so untouched
// elements have to be recognised through Bits, not with ==.
const float kSentinel = FloatFromBits(0x7FC0DEAD);

class SignalJobs : public tensortest::TensorJobs {};

// ---------------------------------------------------------------- windows

struct WindowRecord {
  float* output;
  int32_t windowLength;
};

// One window under two descriptions: formula in float32 gives the exact bits the job must produce,
// and exact in double checks that formula itself.
struct Window {
  const char* name;
  JobId id;
  float (*formula)(float c1, float c2);  // of cos(t) and cos(u)
  double (*exact)(double n, double N);
};
// The float32 lambdas keep a fixed order of multiplications and additions, because results are
// compared bit for bit and regrouping could change the last bit. At the middle of an even window
// cos(t) is -1 and cos(u) is 1, so Blackman gives 0.5 + 0.42 + 0.08 = 1.
const Window kWindows[] = {
    {"Hann", JobId::HannWindowJob, [](float c1, float) { return 0.5f - c1 * 0.5f; },
     [](double n, double N) { return 0.5 - 0.5 * std::cos(2 * M_PI * n / N); }},
    {"Hamming", JobId::HammingWindowJob, [](float c1, float) { return c1 * -0.45652175f + 0.54347825f; },
     [](double n, double N) { return 0.54347825 - 0.45652175 * std::cos(2 * M_PI * n / N); }},
    {"Blackman", JobId::BlackmanWindowJob, [](float c1, float c2) { return c1 * -0.5f + 0.42f + c2 * 0.08f; },
     [](double n, double N) { return 0.42 - 0.5 * std::cos(2 * M_PI * n / N) + 0.08 * std::cos(4 * M_PI * n / N); }},
};

TEST_F(SignalJobs, WindowsFollowTheirFormulas) {
  for (const VariantPair& v : Variants()) {
    // Looked up per variant, so the expected values come from the same cosine as the variant under
    // test. The local name hides std::cos within this loop.
    const mathtest::FloatRoutine* cos = mathtest::FindFloat(*v.math, "MathCos");
    for (const Window& w : kWindows)
      for (int32_t N : {1, 5, 8, 13, 64, 100}) {
        std::vector<float> want(N);
        for (int32_t n = 0; n < N; ++n) {
          // The index is multiplied before the division, and the divisor is N rather than N - 1.
          // For N = 8 and n = 2, t is 2 * 6.2831855 / 8, about 1.5708, a quarter turn.
          const float t = (float(n) * 6.2831855f) / float(N), u = (float(n) * 12.566371f) / float(N);
          want[n] = w.formula(cos->scalar1(t), cos->scalar1(u));
          // Ties the reference to the mathematical window; the bit comparison below alone would
          // accept an error shared by the job and the cosine routine.
          ASSERT_NEAR(want[n], w.exact(n, N), 2e-6) << w.name << " " << N << " at " << n;
        }
        for (const Split& s : Splits()) {
          // The extra element stays the sentinel unless the job writes past windowLength.
          std::vector<float> out(N + 1, kSentinel);
          WindowRecord r{out.data(), N};
          Run(v, w.id, &r, N, s);
          for (int32_t n = 0; n < N; ++n)
            ASSERT_EQ(Bits(out[n]), Bits(want[n])) << w.name << " " << N << " at " << n << ", " << tensortest::Describe(v, s);
          EXPECT_EQ(Bits(out[N]), Bits(kSentinel)) << w.name;
        }
      }
  }
}

TEST_F(SignalJobs, HannOfEightPointsRunsFromZeroToOne) {
  for (const VariantPair& v : Variants()) {
    std::vector<float> out(8);
    WindowRecord r{out.data(), 8};
    RunOnce(v, JobId::HannWindowJob, &r, 8);
    EXPECT_EQ(out[0], 0.0f);
    // With 8 as the divisor, index 4 is exactly half a turn: the cosine is -1 and 0.5 + 0.5 gives
    // 1. A divisor of 7 would have no sample at the peak.
    EXPECT_EQ(out[4], 1.0f);
  }
}

// ---------------------------------------------------------------- DFT terms

struct DftRecord {
  // May be null, in which case the terms are the bare cosines and sines, with no sample multiplied
  // in.
  const float* input;
  float* realOutput;
  float* imagOutput;
  // Length of one row. Output element j belongs to row j / pointCount and column j % pointCount;
  // the number of rows follows from the length given to Run.
  int32_t pointCount;
  // Multiplies n * k * 2 pi, so 1 / pointCount gives the ordinary transform.
  float angleScale;
  float outputScale;
  uint8_t inverse;
};
// Not a reordering-free copy of DftRecord: inverse comes before outputScale here, and the tests
// fill both records by position.
struct DftRealRecord {
  const float* input;
  float* output;
  int32_t pointCount;
  float angleScale;
  uint8_t inverse;
  float outputScale;
  // Zero stores each row as (real, imaginary) pairs; nonzero stores pointCount reals followed by
  // pointCount imaginaries.
  uint8_t planar;
};
struct SplitRecord {
  const float* input;
  float* realOutput;
  float* imagOutput;
  // Describes the layout of the input, with the same meaning as in DftRealRecord, but it stands
  // before pointCount here.
  uint8_t planar;
  int32_t pointCount;
  float outputScale;
};

// How far a term of angle a may be from the exact one: the float32 angle's rounding, then the
// float32 result's.
double TermTolerance(double angle) { return std::fabs(angle) * 3e-7 + 3e-7; }

// Term (k, n) by its steps: the float32 angle, its double cosine and sine rounded to float32.
void DftTermReference(const mathtest::Variant& m, int32_t k, int32_t n, bool inverse, float angleScale, float x,
                      float outputScale, float& re, float& im) {
  // The direction's sign is applied to 2 pi and not to the finished sine. That matters in row 0: 0
  // * -6.2831855f is -0, and the sign survives the later products.
  const float w = float(k) * (inverse ? 6.2831855f : -6.2831855f);
  // The grouping is part of the expected result, since each float32 product rounds. The finished
  // angle is float32 and is only then widened for the double routines.
  const float a = (float(n) * w) * angleScale;
  const float c = float(mathtest::FindDouble(m, "MathCosD")->scalar(a));
  const float s = float(mathtest::FindDouble(m, "MathSinD")->scalar(a));
  // The sample is multiplied in before the output scale; the other grouping could round
  // differently.
  re = (c * x) * outputScale;
  im = (s * x) * outputScale;
}

TEST_F(SignalJobs, DftRowsSumToTheTransformInBothDirections) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-2, 2);
  for (int32_t N : {1, 7, 12, 33}) {
    std::vector<float> x(N);
    for (float& e : x) e = d(rng);
    // A full square of terms, one row per frequency, so that each row can be summed into one
    // output of the transform.
    const int32_t rows = N, length = rows * N;
    for (bool inverse : {false, true})
      for (const VariantPair& v : Variants())
        for (const Split& s : Splits()) {
          std::vector<float> re(length + 1, kSentinel), im(length + 1, kSentinel);
          DftRecord r{x.data(), re.data(), im.data(), N, 1.0f / float(N), 1.0f, uint8_t(inverse)};
          Run(v, JobId::DftJob, &r, length, s);
          for (int32_t k = 0; k < rows; ++k) {
            double sumRe = 0, sumIm = 0, wantRe = 0, wantIm = 0, tolerance = 0;
            for (int32_t n = 0; n < N; ++n) {
              const int32_t j = k * N + n;
              float wr, wi;
              // The bit checks come first and settle each single term; the row sums afterwards
              // show that those terms really add up to a DFT.
              DftTermReference(*v.math, k, n, inverse, 1.0f / float(N), x[n], 1.0f, wr, wi);
              ASSERT_EQ(Bits(re[j]), Bits(wr)) << N << " " << k << "," << n << " " << tensortest::Describe(v, s);
              ASSERT_EQ(Bits(im[j]), Bits(wi)) << N << " " << k << "," << n << " " << tensortest::Describe(v, s);
              // The angle is not reduced to one turn, because the float32 error grows with its
              // full size. For N = 33 and k = n = 32 it is about 195 radians, which allows a term
              // about 5.9e-5 of error.
              const double angle = (inverse ? 2.0 : -2.0) * M_PI * k * n / N;
              sumRe += re[j], sumIm += im[j];
              wantRe += x[n] * std::cos(angle), wantIm += x[n] * std::sin(angle);
              // Each term's allowance is weighted by its sample, since multiplying by x[n] scales
              // the error too. The sums themselves run in double.
              tolerance += std::fabs(x[n]) * TermTolerance(angle);
            }
            EXPECT_NEAR(sumRe, wantRe, tolerance) << N << " row " << k << " inverse " << inverse;
            EXPECT_NEAR(sumIm, wantIm, tolerance) << N << " row " << k << " inverse " << inverse;
          }
          EXPECT_EQ(Bits(re[length]), Bits(kSentinel));
          EXPECT_EQ(Bits(im[length]), Bits(kSentinel));
        }
  }
}

// Without an input the terms are the basis; row 0 is (1, -0) forward and (1, +0) inverse.
TEST_F(SignalJobs, DftBasisRowZeroHasSignedZeroImaginaryParts) {
  const int32_t N = 6;
  for (const VariantPair& v : Variants())
    for (bool inverse : {false, true}) {
      std::vector<float> re(N * N), im(N * N);
      DftRecord r{nullptr, re.data(), im.data(), N, 1.0f / N, 1.0f, uint8_t(inverse)};
      Run(v, JobId::DftJob, &r, N * N, Splits()[2]);
      for (int32_t n = 0; n < N; ++n) {
        EXPECT_EQ(re[n], 1.0f);
        // Forward, the angle is -0 in each column and its sine keeps the sign, hence 0x80000000.
        // An ordinary float comparison treats both zeros as equal and would miss a lost sign.
        EXPECT_EQ(Bits(im[n]), inverse ? 0x00000000u : 0x80000000u) << n;
      }
      for (int32_t j = N; j < N * N; ++j) {
        // The divisions inside the parentheses are integer ones that recover row and column; the
        // last is in double. For j = 8 and N = 6 they give row 1, column 2 and an angle of 2 pi *
        // 2 / 6.
        const double a = (inverse ? 2.0 : -2.0) * M_PI * (j / N) * (j % N) / N;
        EXPECT_NEAR(re[j], std::cos(a), TermTolerance(a)) << j;
        EXPECT_NEAR(im[j], std::sin(a), TermTolerance(a)) << j;
      }
    }
}

// The complex-row job writes DftJob's terms at its layout's offsets, and the split job takes them
// back out, scaled.
TEST_F(SignalJobs, ComplexRowLayoutsHoldTheSameTermsAndSplitBack) {
  const int32_t N = 13, rows = 5, length = rows * N;
  std::vector<float> x(N);
  for (int32_t n = 0; n < N; ++n) x[n] = std::sin(0.7f * n) + 0.25f;
  for (const float* input : {static_cast<const float*>(x.data()), static_cast<const float*>(nullptr)})
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        std::vector<float> re(length), im(length);
        // Neither scale is that of a true transform, which is fine here: DftJob's output is the
        // reference, and only agreement between the jobs is tested.
        DftRecord terms{input, re.data(), im.data(), N, 0.37f, 1.5f, 1};
        Run(v, JobId::DftJob, &terms, length, s);
        for (bool planar : {false, true}) {
          std::vector<float> rowsOut(2 * length + 1, kSentinel);
          DftRealRecord r{input, rowsOut.data(), N, 0.37f, 1, 1.5f, uint8_t(planar)};
          Run(v, JobId::DftRealJob, &r, length, s);
          for (int32_t j = 0; j < length; ++j) {
            const int32_t k = j / N, n = j % N;
            // Each row takes 2 * N floats in both layouts. For N = 13, j = 15 is row 1, column 2:
            // planar puts the real part at 28 and the imaginary one at 41, interleaved at 30 and
            // 31.
            const size_t at = planar ? size_t(2 * N * k + n) : size_t(2 * N * k + 2 * n);
            const size_t imAt = planar ? at + N : at + 1;
            ASSERT_EQ(Bits(rowsOut[at]), Bits(re[j])) << planar << " " << j << " " << tensortest::Describe(v, s);
            ASSERT_EQ(Bits(rowsOut[imAt]), Bits(im[j])) << planar << " " << j << " " << tensortest::Describe(v, s);
          }
          EXPECT_EQ(Bits(rowsOut[2 * length]), Bits(kSentinel));

          std::vector<float> splitRe(length + 1, kSentinel), splitIm(length + 1, kSentinel);
          // Reads the buffer that was just checked, so a mismatch below belongs to the split and
          // not to the job that filled its input.
          SplitRecord sp{rowsOut.data(), splitRe.data(), splitIm.data(), uint8_t(planar), N, 0.5f};
          Run(v, JobId::ComplexSplitScaleJob, &sp, length, s);
          for (int32_t j = 0; j < length; ++j) {
            ASSERT_EQ(Bits(splitRe[j]), Bits(re[j] * 0.5f)) << planar << " " << j;
            ASSERT_EQ(Bits(splitIm[j]), Bits(im[j] * 0.5f)) << planar << " " << j;
          }
          EXPECT_EQ(Bits(splitRe[length]), Bits(kSentinel));
        }
      }
}

// ---------------------------------------------------------------- mel weights

struct MelRecord {
  float* output;
  int32_t dftLength;
  int32_t melBinCount;
  // Lower edge of column 0, in mel. Edge e of column i lies at melLow + (i + e) * melStep, so
  // neighbouring columns share two of their three edges.
  float melLow;
  float melStep;
  int32_t sampleRate;
};

// The matrix the job must leave: the sentinel everywhere except the triangle entries of each
// column in rows 0 .. dftLength / 2, from the edges computed with the same power and floor routines.
std::vector<float> MelReference(const mathtest::Variant& m, const MelRecord& r, int32_t matrixRows) {
  std::vector<float> w(size_t(matrixRows) * r.melBinCount, kSentinel);
  // Converts Hz to a DFT bin. For 64 points at 16000 Hz it is 65 / 16000 = 0.0040625, so 1000 Hz
  // falls in bin 4. A sample rate of 0 makes it infinite.
  const float rate = float(r.dftLength + 1) / float(r.sampleRate);
  const int32_t half = r.dftLength / 2;
  const mathtest::FloatRoutine* pow = mathtest::FindFloat(m, "MathPow");
  for (int32_t i = 0; i < r.melBinCount; ++i) {
    float mel[4], ten[4] = {10, 10, 10, 10}, p[4];
    // The factor is 1 / 2595, turning mel into the exponent of ten. Four values are prepared
    // because the power routine works on four lanes; only the first three are edges.
    for (int e = 0; e < 4; ++e) mel[e] = ((float(i) + float(e)) * r.melStep + r.melLow) * 0.00038535646f;
    pow->lanes4(ten, mel, p);
    int64_t b[3];
    for (int e = 0; e < 3; ++e) {
      const float f = m.floorf((p[e] * 700.0f - 700.0f) * rate);
      // NaN, infinity and values outside the int32 range all become INT32_MIN. With sample rate 0
      // that makes the three edges equal and puts the single peak in a negative row, which put
      // drops.
      b[e] = std::isfinite(f) && std::fabs(f) < 2147483648.0f ? int64_t(f) : INT32_MIN;
    }
    // Clips a triangle that reaches outside rows 0 to half. Its slopes still come from the
    // unclipped edges.
    auto put = [&](int64_t row, float value) {
      if (row >= 0 && row <= half) w[size_t(row) * r.melBinCount + i] = value;
    };
    // Equal lower and centre edges leave no rising side, and the slope below would divide by zero,
    // so the centre gets its 1.0 directly.
    if (b[1] == b[0]) put(b[0], 1.0f);
    // The rising side includes both ends, so the lower edge is written as 0 and no longer holds
    // the sentinel. Edges 4 and 8 give 0, 0.25, 0.5, 0.75, 1 in rows 4 to 8.
    for (int64_t d = 0; b[1] > b[0] && d <= b[1] - b[0]; ++d) put(b[0] + d, float(d) * (1.0f / float(b[1] - b[0])));
    // The falling side leaves out the centre, already written, and the upper edge, which stays
    // untouched. From 8 to 12 it writes 0.75, 0.5 and 0.25 in rows 9 to 11.
    for (int64_t f = b[1] + 1; b[2] - b[1] >= 2 && f < b[2]; ++f) put(f, float(b[2] - f) * (1.0f / float(b[2] - b[1])));
  }
  return w;
}

double HzToMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }

TEST_F(SignalJobs, MelWeightsWriteOnlyTheirTriangles) {
  struct Case {
    const char* name;
    MelRecord record;
    int written;  // entries that leave the sentinel: -1 for "some", else exactly this many
  };
  // Eight columns need ten edges, which means nine steps between 0 and 8000 Hz.
  const float step8k = float(HzToMel(8000) / 9);
  // In the one-bin case every edge is near 1000 Hz, bin 4, so each of three columns writes a lone
  // 1.0. In the case beyond the half length, column 0 rises from bin 28 towards 38 and is cut off
  // after row 32.
  const Case cases[] = {
      {"bank up to 8 kHz", {nullptr, 64, 8, 0.0f, step8k, 16000}, -1},
      {"bank up to 8 kHz, 512 points", {nullptr, 512, 40, 0.0f, float(HzToMel(8000) / 41), 16000}, -1},
      {"all edges in one bin", {nullptr, 64, 3, 1000.0f, 0.001f, 16000}, 3},
      {"edges beyond the half length", {nullptr, 64, 4, float(HzToMel(7000)), step8k, 16000}, -1},
      {"sample rate 0", {nullptr, 64, 8, 0.0f, step8k, 0}, 0},
  };
  for (const Case& c : cases)
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        const int32_t matrixRows = c.record.dftLength / 2 + 4;  // rows past dftLength / 2 stay untouched
        std::vector<float> w(size_t(matrixRows) * c.record.melBinCount, kSentinel);
        MelRecord r = c.record;
        r.output = w.data();
        Run(v, JobId::MelWeightMatrixJob, &r, r.melBinCount, s);
        const std::vector<float> want = MelReference(*v.math, r, matrixRows);
        int written = 0;
        for (size_t e = 0; e < w.size(); ++e) {
          ASSERT_EQ(Bits(w[e]), Bits(want[e])) << c.name << " row " << e / r.melBinCount << " bin "
                                               << e % r.melBinCount << ", " << tensortest::Describe(v, s);
          if (Bits(w[e]) == Bits(kSentinel)) continue;
          // A stored 0.0 counts as written, because only the sentinel's bits mean untouched.
          ++written;
          EXPECT_LE(int32_t(e / r.melBinCount), r.dftLength / 2) << c.name;
          EXPECT_TRUE(w[e] >= 0.0f && w[e] <= 1.0f) << c.name << " " << w[e];
          if (c.written >= 0) {
            EXPECT_EQ(w[e], 1.0f) << c.name;
          }
        }
        if (c.written >= 0) EXPECT_EQ(written, c.written) << c.name;
        else EXPECT_GT(written, 0) << c.name;
      }
}

// Each column of a bank peaks at 1.0 in its centre bin and rises and falls linearly around it.
TEST_F(SignalJobs, MelColumnsAreTrianglesAroundTheirCentreBin) {
  const int32_t dft = 256, bins = 10, half = dft / 2;
  // Filled with zeros instead of the sentinel, so that entries outside a triangle take part in the
  // rise and fall comparisons below.
  std::vector<float> w(size_t(half + 1) * bins, 0.0f);
  MelRecord r{w.data(), dft, bins, 0.0f, float(HzToMel(8000) / (bins + 1)), 16000};
  for (const VariantPair& v : Variants()) {
    Run(v, JobId::MelWeightMatrixJob, &r, bins, Splits()[3]);
    for (int32_t i = 0; i < bins; ++i) {
      // The inverse of HzToMel at the middle edge of column i, worked out in double and
      // independently of MelReference.
      const double centreHz = 700.0 * (std::pow(10.0, (i + 1) * r.melStep / 2595.0) - 1.0);
      const int32_t centre = int32_t(std::floor(centreHz * (dft + 1) / 16000.0));
      EXPECT_EQ(w[size_t(centre) * bins + i], 1.0f) << "bin " << i;
      for (int32_t row = 0; row + 1 <= half; ++row) {
        const float a = w[size_t(row) * bins + i], b = w[size_t(row + 1) * bins + i];
        // Pairs ending at or before the centre must not fall, and later pairs must not rise.
        // Equality is allowed for the zeros outside the triangle.
        if (row < centre) EXPECT_LE(a, b) << "bin " << i << " row " << row;
        else EXPECT_GE(a, b) << "bin " << i << " row " << row;
      }
    }
  }
}

}  // namespace
