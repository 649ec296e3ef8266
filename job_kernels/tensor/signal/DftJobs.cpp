// The terms of a real signal's discrete Fourier transform, one (real, imaginary) pair per range
// index j = k*N + n (row k, point n), and the split of complex rows into scaled real and imaginary
// outputs. The angle is float32; its cosine and sine come from the double-precision routines,
// rounded to float32, so both variants give the same terms.
#include "job_kernels/frame/Job.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {

namespace {

struct DftJobData {
  const float* input;
  float* realOutput;
  float* imagOutput;
  int32_t pointCount;
  float angleScale;
  float outputScale;
  uint8_t inverse;
};
static_assert(offsetof(DftJobData, pointCount) == 24 && offsetof(DftJobData, inverse) == 36);

struct DftRealJobData {
  const float* input;
  float* output;
  int32_t pointCount;
  float angleScale;
  uint8_t inverse;
  float outputScale;
  uint8_t planar;
};
static_assert(offsetof(DftRealJobData, inverse) == 24 && offsetof(DftRealJobData, outputScale) == 28 &&
              offsetof(DftRealJobData, planar) == 32);

struct ComplexSplitJobData {
  const float* input;
  float* realOutput;
  float* imagOutput;
  uint8_t planar;
  int32_t pointCount;
  float outputScale;
};
static_assert(offsetof(ComplexSplitJobData, planar) == 24 && offsetof(ComplexSplitJobData, pointCount) == 28 &&
              offsetof(ComplexSplitJobData, outputScale) == 32);

constexpr float kTwoPi = 6.2831855f;

// Row and point of successive range indices.
struct RowPoint {
  int32_t k, n, count;
  RowPoint(int32_t j, int32_t pointCount) : k(j / pointCount), n(j % pointCount), count(pointCount) {}
  void Next() {
    if (++n == count) {
      n = 0;
      ++k;
    }
  }
};

struct DftTerm {
  int64_t j;
  int32_t k, n;
  float c, s;  // cosine and sine of the point's angle
};

// Calls term(DftTerm) for each index of [begin, end) in ascending order, the cosines and sines
// taken two points at a time (the single-point routines give the same values).
template <class Term>
void ForEachDftTerm(int32_t begin, int32_t end, int32_t pointCount, bool inverse, float angleScale, Term term) {
  const float sign = inverse ? kTwoPi : -kTwoPi;
  RowPoint at(begin, pointCount);
  auto angle = [&](RowPoint p) {
    const float w = static_cast<float>(p.k) * sign;
    return (static_cast<float>(p.n) * w) * angleScale;
  };
  int64_t j = begin;
  for (; end - j >= 2; j += 2) {
    const RowPoint p0 = at;
    at.Next();
    const RowPoint p1 = at;
    at.Next();
    const d2 a = _mm_setr_pd(angle(p0), angle(p1));
    const d2 c = MathCosD2(a);
    const d2 s = MathSinD2(a);
    term(DftTerm{j, p0.k, p0.n, static_cast<float>(c[0]), static_cast<float>(s[0])});
    term(DftTerm{j + 1, p1.k, p1.n, static_cast<float>(c[1]), static_cast<float>(s[1])});
  }
  if (j < end) {
    const double a = angle(at);
    term(DftTerm{j, at.k, at.n, static_cast<float>(MathCosD(a)), static_cast<float>(MathSinD(a))});
  }
}

}  // namespace

// With no input the terms are the basis itself, scaled.
bool DftJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const DftJobData& d = *static_cast<const DftJobData*>(jobData);
    ForEachDftTerm(begin, end, d.pointCount, d.inverse != 0, d.angleScale, [&d](const DftTerm& t) {
      if (d.input) {
        const float x = d.input[t.n];
        d.realOutput[t.j] = (t.c * x) * d.outputScale;
        d.imagOutput[t.j] = (t.s * x) * d.outputScale;
      } else {
        d.realOutput[t.j] = t.c * d.outputScale;
        d.imagOutput[t.j] = t.s * d.outputScale;
      }
    });
  });
}

// Row k of the output holds 2N values: N real then N imaginary (planar), or N (real, imaginary)
// pairs (interleaved).
bool DftRealJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const DftRealJobData& d = *static_cast<const DftRealJobData*>(jobData);
    const int64_t N = d.pointCount;
    ForEachDftTerm(begin, end, d.pointCount, d.inverse != 0, d.angleScale, [&d, N](const DftTerm& t) {
      const float x = d.input ? d.input[t.n] : 1.0f;
      const float re = (t.c * x) * d.outputScale;
      const float im = (t.s * x) * d.outputScale;
      float* row = d.output + 2 * N * t.k;
      if (d.planar) {
        row[t.n] = re;
        row[N + t.n] = im;
      } else {
        row[2 * static_cast<int64_t>(t.n)] = re;
        row[2 * static_cast<int64_t>(t.n) + 1] = im;
      }
    });
  });
}

// A plain product per value: blocks of points would give the same results.
bool ComplexSplitScaleJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const ComplexSplitJobData& d = *static_cast<const ComplexSplitJobData*>(jobData);
    const int64_t N = d.pointCount;
    RowPoint at(begin, d.pointCount);
    for (int64_t j = begin; j < end; ++j, at.Next()) {
      const float* row = d.input + 2 * N * at.k;
      const float re = d.planar ? row[at.n] : row[2 * static_cast<int64_t>(at.n)];
      const float im = d.planar ? row[N + at.n] : row[2 * static_cast<int64_t>(at.n) + 1];
      d.realOutput[j] = re * d.outputScale;
      d.imagOutput[j] = im * d.outputScale;
    }
  });
}

}  // namespace flare::FLARE_VARIANT
