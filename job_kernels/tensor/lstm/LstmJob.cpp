// One LSTM time step per batch row (gate order i, o, f, c; peepholes for i, o, f; a symmetric
// clip; optional coupled forget gate), over chunks of 32 hidden units in four stack buffers. The
// activations run per chunk and buffer: the first count rounded down to a kind's vector group take
// the vector form, the rest the scalar form. The avx2 body keeps the x64_sse2 order of operations.
#include "job_kernels/frame/Job.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {
namespace {

struct LstmJobData {
  const float* peepholes;
  const float* biases;
  const float* recurrentGates;
  const float* inputGates;
  float* y;
  float* cellState;
  float* hiddenState;
  const int32_t* sequenceLengths;
  int32_t step, recurrentStride, yStride, hiddenSize;
  uint8_t coupleInputForget, padding[3];
  float clip;
  int32_t fKind;
  float fAlpha, fBeta;
  int32_t gKind;
  float gAlpha, gBeta;
  int32_t hKind;
  float hAlpha, hBeta;
};
static_assert(offsetof(LstmJobData, step) == 64 && offsetof(LstmJobData, coupleInputForget) == 80 &&
              offsetof(LstmJobData, clip) == 84 && offsetof(LstmJobData, hBeta) == 120);

// The bounded clamps: min(v, bound) is the bound when v is NaN, max(v, bound) likewise.
inline float Below(float v, float bound) { return v < bound ? v : bound; }
inline float Above(float v, float bound) { return v > bound ? v : bound; }
inline f4 Below(f4 v, f4 bound) { return _mm_min_ps(v, bound); }  // v < bound ? v : bound
inline f4 Above(f4 v, f4 bound) { return _mm_max_ps(v, bound); }  // v > bound ? v : bound
inline float Abs(float x) { return _mm_cvtss_f32(_mm_andnot_ps(_mm_set_ss(-0.0f), _mm_set_ss(x))); }
inline f4 Abs(f4 x) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), x); }

// 1 / d as the 4-lane estimate refined by one Newton step.
inline f4 Reciprocal(f4 d) {
  const f4 e = _mm_rcp_ps(d);
  return (1.0f - d * e) * e + e;
}

struct Activation {
  float alpha, beta;
  f4 Relu(f4 x) const { return (Abs(x) + x) * 0.5f; }
  float Relu(float x) const { return (Abs(x) + x) * 0.5f; }
  f4 Tanh(f4 x) const { return MathTanhf4(Above(Below(x, _mm_set1_ps(16.0f)), _mm_set1_ps(-16.0f))); }
  float Tanh(float x) const { return MathTanhf(Above(Below(x, 16.0f), -16.0f)); }
  f4 Sigmoid(f4 x) const {
    return Reciprocal(1.0f + MathExpf4(Above(Below(-x, _mm_set1_ps(60.0f)), _mm_set1_ps(-60.0f))));
  }
  float Sigmoid(float x) const { return 1.0f / (1.0f + MathExpf(Above(Below(-x, 60.0f), -60.0f))); }
  f4 Affine(f4 x) const { return x * alpha + beta; }
  float Affine(float x) const { return x * alpha + beta; }
  f4 Thresholded(f4 x) const { return _mm_and_ps(_mm_cmpge_ps(x, _mm_set1_ps(alpha)), x); }  // NaN: 0
  float Thresholded(float x) const { return x < alpha ? 0.0f : x; }                          // NaN: NaN
  f4 ScaledTanh(f4 x) const {
    return MathTanhf4(Above(Below(x * beta, _mm_set1_ps(16.0f)), _mm_set1_ps(-16.0f))) * alpha;
  }
  float ScaledTanh(float x) const { return MathTanhf(Above(Below(x * beta, 16.0f), -16.0f)) * alpha; }
  // max(0, min(1, v)) by the bounded clamps: a NaN v becomes 1, as in the other clamps.
  f4 HardSigmoid(f4 x) const { return Above(Below(x * alpha + beta, _mm_set1_ps(1.0f)), _mm_setzero_ps()); }
  float HardSigmoid(float x) const { return Above(Below(x * alpha + beta, 1.0f), 0.0f); }
  f4 Elu(f4 x) const {
    const f4 e = (MathExpf4(Above(x, _mm_set1_ps(-60.0f))) - 1.0f) * alpha;
    const f4 negative = _mm_cmplt_ps(x, _mm_setzero_ps());
    return _mm_or_ps(_mm_and_ps(negative, e), _mm_andnot_ps(negative, x));
  }
  float Elu(float x) const { return x < 0.0f ? (MathExpf(Above(x, -60.0f)) - 1.0f) * alpha : x; }
  f4 Softsign(f4 x) const { return x * Reciprocal(1.0f + Abs(x)); }
  float Softsign(float x) const { return x / (1.0f + Abs(x)); }
  f4 Softplus(f4 x) const {
    return MathLogf4(MathExpf4(Above(Below(x, _mm_set1_ps(60.0f)), _mm_set1_ps(-60.0f))) + 1.0f);
  }
  float Softplus(float x) const { return MathLogf(MathExpf(Above(Below(x, 60.0f), -60.0f)) + 1.0f); }
};

// Vector part in groups of `group` (two 4-lane vectors for a group of 8), then one by one.
template <int group, typename Fn>
inline void Apply(float* v, int32_t count, Fn fn) {
  const int32_t vectorPart = count - count % group;
  int32_t i = 0;
  for (; i < vectorPart; i += 4) _mm_storeu_ps(v + i, fn(_mm_loadu_ps(v + i)));
  for (; i < count; ++i) v[i] = fn(v[i]);
}

void ApplyLstmActivation(float* v, int32_t count, int32_t kind, float alpha, float beta) {
  if (count <= 0) return;
  // Leaky ReLU forms its two coefficients once per call.
  const Activation a{alpha, beta};
  const float c1 = 0.5f - alpha * 0.5f, c2 = alpha * 0.5f + 0.5f;
  switch (kind) {
    case 0: return Apply<8>(v, count, [&](auto x) { return a.Relu(x); });
    case 1: return Apply<8>(v, count, [&](auto x) { return a.Tanh(x); });
    case 2: return Apply<4>(v, count, [&](auto x) { return a.Sigmoid(x); });
    case 3: return Apply<8>(v, count, [&](auto x) { return a.Affine(x); });
    case 4: return Apply<8>(v, count, [&](auto x) { return Abs(x) * c1 + x * c2; });
    case 5: return Apply<8>(v, count, [&](auto x) { return a.Thresholded(x); });
    case 6: return Apply<4>(v, count, [&](auto x) { return a.ScaledTanh(x); });
    case 7: return Apply<8>(v, count, [&](auto x) { return a.HardSigmoid(x); });
    case 8: return Apply<4>(v, count, [&](auto x) { return a.Elu(x); });
    case 9: return Apply<4>(v, count, [&](auto x) { return a.Softsign(x); });
    case 10: return Apply<4>(v, count, [&](auto x) { return a.Softplus(x); });
    default: return;  // other kinds leave the values as they are
  }
}

constexpr int32_t kChunk = 32;

void LstmRow(const LstmJobData& d, int32_t r) {
  const int32_t H = d.hiddenSize;
  float* yRow = d.y + int64_t(r) * d.yStride;
  if (d.step >= d.sequenceLengths[r]) {
    for (int32_t j = 0; j < H; ++j) yRow[j] = 0.0f;
    return;
  }
  const float* in = d.inputGates + int64_t(r) * 4 * H;
  const float* rec = d.recurrentGates + int64_t(r) * d.recurrentStride;
  const float* Wb = d.biases;
  const float* Rb = d.biases + 4 * int64_t(H);
  float* cell = d.cellState + int64_t(r) * H;
  float* hidden = d.hiddenState + int64_t(r) * H;
  const float clip = d.clip;
  auto clipped = [clip](float s) {
    s = clip < s ? clip : s;  // min(clip, s): a NaN s stays
    return -clip > s ? -clip : s;
  };
  // Gate g's pre-activation of unit u: the four inputs in order, then the peephole term.
  auto gateSum = [&](int64_t g, int32_t u) { return ((in[g * H + u] + rec[g * H + u]) + Wb[g * H + u]) + Rb[g * H + u]; };
  for (int32_t u = 0; u < H; u += kChunk) {
    const int32_t n = H - u < kChunk ? H - u : kChunk;
    float gi[kChunk], go[kChunk], gf[kChunk], gc[kChunk];
    for (int32_t j = 0; j < n; ++j) gi[j] = clipped(cell[u + j] * d.peepholes[u + j] + gateSum(0, u + j));
    ApplyLstmActivation(gi, n, d.fKind, d.fAlpha, d.fBeta);
    if (d.coupleInputForget) {
      for (int32_t j = 0; j < n; ++j) gf[j] = 1.0f - gi[j];
    } else {
      for (int32_t j = 0; j < n; ++j) gf[j] = clipped(cell[u + j] * d.peepholes[2 * H + u + j] + gateSum(2, u + j));
      ApplyLstmActivation(gf, n, d.fKind, d.fAlpha, d.fBeta);
    }
    for (int32_t j = 0; j < n; ++j) gc[j] = clipped(gateSum(3, u + j));
    ApplyLstmActivation(gc, n, d.gKind, d.gAlpha, d.gBeta);
    for (int32_t j = 0; j < n; ++j) cell[u + j] = gc[j] * gi[j] + cell[u + j] * gf[j];
    // The output gate's peephole reads the new cell state.
    for (int32_t j = 0; j < n; ++j) go[j] = clipped(cell[u + j] * d.peepholes[H + u + j] + gateSum(1, u + j));
    for (int32_t j = 0; j < n; ++j) hidden[u + j] = cell[u + j];
    ApplyLstmActivation(go, n, d.fKind, d.fAlpha, d.fBeta);
    ApplyLstmActivation(hidden + u, n, d.hKind, d.hAlpha, d.hBeta);
    for (int32_t j = 0; j < n; ++j) hidden[u + j] = hidden[u + j] * go[j];
    CopyBytes(yRow + u, hidden + u, uint64_t(n) * sizeof(float));
  }
}

}  // namespace

bool LstmJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const LstmJobData& d = *static_cast<const LstmJobData*>(jobData);
    for (int32_t r = begin; r < end; ++r) LstmRow(d, r);
  });
}

}  // namespace flare::FLARE_VARIANT
