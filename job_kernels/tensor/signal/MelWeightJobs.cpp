// The mel filter bank: column i of the weight matrix is a triangle over the DFT bins between the
// bin's three mel edges. Only the triangle's entries are written; the player zeroes the matrix.
#include "job_kernels/frame/Job.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {

namespace {

struct MelWeightJobData {
  float* output;
  int32_t dftLength;
  int32_t melBinCount;
  float melLow;
  float melStep;
  int32_t sampleRate;
};
static_assert(offsetof(MelWeightJobData, dftLength) == 8 && offsetof(MelWeightJobData, sampleRate) == 24);

inline int32_t Min(int64_t a, int64_t b) { return static_cast<int32_t>(a < b ? a : b); }
inline int32_t Max(int64_t a, int64_t b) { return static_cast<int32_t>(a > b ? a : b); }

// Edge e of mel bin i as a DFT bin: floor of its frequency in Hz times r. A non-finite or
// out-of-range value converts to INT_MIN, below every row.
void EdgeBins(int32_t i, const MelWeightJobData& d, float r, int32_t bins[3]) {
  const float fi = static_cast<float>(i);
  const f4 mel = _mm_setr_ps(fi, fi + 1.0f, fi + 2.0f, fi + 3.0f) * d.melStep + d.melLow;
  const f4 power = MathPowf4(_mm_set1_ps(10.0f), mel * 0.00038535646f);
  float hz[4];
  _mm_storeu_ps(hz, power * 700.0f - 700.0f);
  for (int e = 0; e < 3; ++e) bins[e] = _mm_cvttss_si32(_mm_set_ss(MathFloorf(hz[e] * r)));
}

}  // namespace

bool MelWeightMatrixJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const MelWeightJobData& d = *static_cast<const MelWeightJobData*>(jobData);
    const float r = static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(d.dftLength) + 1u)) /
                    static_cast<float>(d.sampleRate);
    const int32_t half = d.dftLength / 2;
    const int64_t stride = d.melBinCount;
    for (int32_t i = begin; i < end; ++i) {
      int32_t b[3];
      EdgeBins(i, d, r, b);
      float* column = d.output + i;
      auto put = [&](int32_t row, float w) { column[row * stride] = w; };
      // Rising side, b0 .. b1 inclusive: d / (b1 - b0) at row b0 + d.
      const int32_t rise = static_cast<int32_t>(static_cast<uint32_t>(b[1]) - static_cast<uint32_t>(b[0]));
      if (rise == 0) {
        if (b[0] >= 0 && b[0] <= half) put(b[0], 1.0f);
      } else if (rise > 0) {
        const float q = 1.0f / static_cast<float>(rise);
        const int32_t last = Min(static_cast<int64_t>(b[0]) + rise, half);
        for (int32_t row = Max(b[0], 0); row <= last; ++row) put(row, static_cast<float>(row - b[0]) * q);
      }
      // Falling side, rows b1 + 1 .. b2 - 1: (b2 - f) / (b2 - b1); row b2 is not written.
      const int32_t fall = static_cast<int32_t>(static_cast<uint32_t>(b[2]) - static_cast<uint32_t>(b[1]));
      if (fall >= 2) {
        const float q = 1.0f / static_cast<float>(fall);
        const int32_t last = Min(static_cast<int64_t>(b[1]) + fall - 1, half);
        for (int32_t row = Max(static_cast<int64_t>(b[1]) + 1, 0); row <= last; ++row)
          put(row, static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(b[1]) + fall - row)) * q);
      }
    }
  });
}

}  // namespace flare::FLARE_VARIANT
