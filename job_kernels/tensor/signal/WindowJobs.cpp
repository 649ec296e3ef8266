// The window generators: out[n] for the points n of each range, from the angle ((float)n * c) / N
// and the float32 cosine, the 4-lane form on blocks of four from the start of the range.
#include "job_kernels/frame/Job.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {

namespace {

struct WindowJobData {
  float* output;
  int32_t windowLength;
};
static_assert(offsetof(WindowJobData, windowLength) == 8);

constexpr float kTwoPi = 6.2831855f;
constexpr float kFourPi = 12.566371f;

inline float CosOf(float x) { return MathCosf(x); }
inline f4 CosOf(f4 x) { return MathCos4(x); }

// A product and then a division, each rounded to float32.
template <class V>
inline V Angle(V n, float factor, float length) {
  return (n * factor) / length;
}

struct Hann {
  static constexpr bool kFourLaneRest = false;
  template <class V>
  static V Value(V n, float length) {
    return 0.5f - CosOf(Angle(n, kTwoPi, length)) * 0.5f;
  }
};
struct Hamming {
  static constexpr bool kFourLaneRest = false;
  template <class V>
  static V Value(V n, float length) {
    return CosOf(Angle(n, kTwoPi, length)) * -0.45652175f + 0.54347825f;
  }
};
// The remaining points of a range take the 4-lane cosine as well.
struct Blackman {
  static constexpr bool kFourLaneRest = true;
  template <class V>
  static V Value(V n, float length) {
    return CosOf(Angle(n, kTwoPi, length)) * -0.5f + 0.42f + CosOf(Angle(n, kFourPi, length)) * 0.08f;
  }
};

inline f4 PointsFrom(int32_t n) {
  return _mm_setr_ps(static_cast<float>(n), static_cast<float>(n + 1), static_cast<float>(n + 2),
                     static_cast<float>(n + 3));
}

template <class Window>
bool RunWindow(void* jobData, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const WindowJobData& d = *static_cast<const WindowJobData*>(jobData);
    const float length = static_cast<float>(d.windowLength);
    int32_t n = begin;
    for (; end - n >= 4; n += 4) _mm_storeu_ps(d.output + n, Window::Value(PointsFrom(n), length));
    if constexpr (Window::kFourLaneRest) {
      if (n < end) {
        float values[4];
        _mm_storeu_ps(values, Window::Value(PointsFrom(n), length));
        for (int32_t k = 0; k < end - n; ++k) d.output[n + k] = values[k];
      }
    } else {
      for (; n < end; ++n) d.output[n] = Window::Value(static_cast<float>(n), length);
    }
  });
}

}  // namespace

bool HannWindowJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return RunWindow<Hann>(jobData, ranges, jobIndex);
}
bool HammingWindowJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return RunWindow<Hamming>(jobData, ranges, jobIndex);
}
bool BlackmanWindowJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return RunWindow<Blackman>(jobData, ranges, jobIndex);
}

}  // namespace flare::FLARE_VARIANT
