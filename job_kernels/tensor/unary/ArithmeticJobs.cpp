// The unary element-wise jobs of arithmetic and activations: float formulas written once for single
// elements and vector lanes, integer ones element by element (wrapping in 32 bits).
#include "job_kernels/tensor/unary/UnaryLanes.h"

namespace flare::FLARE_VARIANT {
using namespace unary;

// ---------------------------------------------------------------- float arithmetic and activations

FLARE_FLOAT_JOB(NegFloatJob, Eight, return NegOf(x);)
FLARE_FLOAT_JOB(AbsFloatJob, Eight, return AbsOf(x);)
FLARE_FLOAT_JOB(SquareFloatJob, Eight, return x * x;)
FLARE_FLOAT_JOB(SignFloatJob, Eight,
                return Sel(x > 0.0f, Splat<V>(1.0f), Sel(x < 0.0f, Splat<V>(-1.0f), Splat<V>(0.0f)));)
FLARE_FLOAT_JOB(ScaleBiasFloatJob, Eight, return AddInOrder(MulInOrder(x, Splat<V>(p0)), Splat<V>(p1));)
// |x| + x as the difference |x| - (-x), equal for every other value: a difference keeps its operand
// order, so a NaN x gives the NaN of |x| as the sum written would, without the select that
// AddInOrder costs on this hot path.
FLARE_FLOAT_JOB(ReluJob, Eight, return (AbsOf(x) - NegOf(x)) * 0.5f;)
FLARE_FLOAT_JOB(Relu6Job, Eight, return (AbsOf(x) - AbsOf(x - 6.0f) + 6.0f) * 0.5f;)
FLARE_FLOAT_JOB(LeakyReluJob, Eight,
                return AddInOrder(MulInOrder(AbsOf(x), Splat<V>(p1)), MulInOrder(x, Splat<V>(p0)));)
FLARE_FLOAT_JOB(ThresholdedReluJob, Eight, return Sel(p0 < x, x, Splat<V>(0.0f));)
FLARE_FLOAT_JOB(ShrinkJob, One, return Sel(x < -p1, x + p0, Sel(x > p1, x - p0, Splat<V>(0.0f)));)
// The factor is kept from the optimiser, which would fold 1 * x to x on single elements and hand a
// signalling NaN back unquieted while blocks quiet it.
FLARE_FLOAT_JOB(HardSwishJob, Eight,
                return Kept(MaxOf(MinOf(x * 0.16666667f + 0.5f, Splat<V>(1.0f)), Splat<V>(0.0f))) * x;)
FLARE_FLOAT_JOB(HardSigmoidJob, Eight, return MaxOf(MinOf(x * p0 + p1, Splat<V>(1.0f)), Splat<V>(0.0f));)
FLARE_FLOAT_JOB(SoftsignJob, Four, return x / (AbsOf(x) + 1.0f);)

// A NaN bound is no bound on that side.
FLARE_FLOAT_JOB(ClipFloatJob, Eight, {
  V lower = Splat<V>(p0), upper = Splat<V>(p1);
  V y = Sel(IsNaN(lower), x, Sel(x > lower, x, lower));
  return Sel(IsNaN(y), upper, Sel(upper < y, upper, y));
})

// Taken one at a time and, unlike the other activations, identical in both variants.
FLARE_FLOAT_JOB(EluJob, One, return Sel(x <= 0.0f, (MathExpfUnfused(x) - 1.0f) * p0, x);)
FLARE_FLOAT_JOB(SeluJob, One,
                return Sel(x <= 0.0f, MulInOrder(MathExpfUnfused(x) * p0 - p0, p1), MulInOrder(x, p1));)
FLARE_FLOAT_JOB(CeluJob, Four,
                return MinOf((Exp(x / p0) - 1.0f) * p0, Splat<V>(0.0f)) + MaxOf(x, Splat<V>(0.0f));)
FLARE_FLOAT_JOB(SigmoidJob, Four, return 1.0f / (Exp(NegOf(x)) + 1.0f);)
FLARE_FLOAT_JOB(SwishJob, Four, return x / (Exp(NegOf(x) * p0) + 1.0f);)
FLARE_FLOAT_JOB(SoftplusJob, Four, return MaxOf(x, Splat<V>(0.0f)) + Log(Exp(NegOf(AbsOf(x))) + 1.0f);)
FLARE_FLOAT_JOB(MishJob, Four, return x * Tanh(Log(Exp(x) + 1.0f));)
FLARE_FLOAT_JOB(GeluJob, Four, {
  V s = Sel(x > 0.0f, Splat<V>(1.0f), Sel(x < 0.0f, Splat<V>(-1.0f), Splat<V>(0.0f)));
  return x * (s * ErfApprox(AbsOf(x / 1.41421354f)) + 1.0f) * 0.5f;
})
FLARE_FLOAT_JOB(GeluTanhJob, Four, {
  V inner = (Pow(x, Splat<V>(3.0f)) * 0.044715f + x) * 0.7978846f;
  return x * 0.5f * (Tanh(Clamp(inner, -16.0f, 16.0f)) + 1.0f);
})

// ---------------------------------------------------------------- rounding

// x64_sse2 calls the scalar routine for every element, inside blocks too; avx2 blocks use the
// processor's rounding instruction, which gives the same results once NaNs are handed back as they
// came (the instruction quiets a signalling NaN, the routines return it unchanged).
namespace {
template <float (*Routine)(float), int Mode>
struct RoundOp : ElementwiseOp<float, float, RoundOp<Routine, Mode>> {
  const float* input;
  float* output;
  explicit RoundOp(const void* jobData)
      : input(static_cast<const float*>(static_cast<const UnaryJobData*>(jobData)->input)),
        output(static_cast<float*>(static_cast<const UnaryJobData*>(jobData)->output)) {}
  float One(float x) const { return Routine(x); }
#if FLARE_MATH_AVX2
  template <int N>
  void Block(const float* in, float* out) const {
    if constexpr (N % 8 == 0) {
      f8 v[N / 8];
      for (int k = 0; k < N / 8; ++k) v[k] = _mm256_loadu_ps(in + 8 * k);
      for (int k = 0; k < N / 8; ++k) _mm256_storeu_ps(out + 8 * k, Sel(IsNaN(v[k]), v[k], _mm256_round_ps(v[k], Mode)));
    } else {
      const f4 v = _mm_loadu_ps(in);
      _mm_storeu_ps(out, Sel(IsNaN(v), v, _mm_round_ps(v, Mode)));
    }
  }
#endif
};
}  // namespace

namespace {
using FloorOp = RoundOp<MathFloorf, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC>;
using CeilOp = RoundOp<MathCeilf, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC>;
using TruncOp = RoundOp<MathTruncf, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC>;
using RintOp = RoundOp<MathRintf, _MM_FROUND_CUR_DIRECTION>;
}  // namespace
FLARE_UNARY_JOB(FloorJob, Four, FloorOp)
FLARE_UNARY_JOB(CeilJob, Four, CeilOp)
FLARE_UNARY_JOB(TruncJob, Four, TruncOp)
FLARE_UNARY_JOB(RoundJob, Four, RintOp)

// ---------------------------------------------------------------- bounds through pointers

// ClipBoundJobData: input at 0, bound pointer at 8, output at 16; the bound is read once per range.
struct ClipBoundJobData {
  const void* input;
  const void* bound;
  void* output;
};
// ClipRangeJobData: input at 0, lower pointer at 8, upper pointer at 16, output at 24.
struct ClipRangeJobData {
  const void* input;
  const void* lower;
  const void* upper;
  void* output;
};
static_assert(offsetof(ClipBoundJobData, output) == 16 && offsetof(ClipRangeJobData, output) == 24);

namespace {
template <class T, class Derived>
struct BoundOp : ElementwiseOp<T, T, Derived> {
  const T* input;
  T* output;
  T b;
  explicit BoundOp(const void* jobData) {
    const ClipBoundJobData* d = static_cast<const ClipBoundJobData*>(jobData);
    input = static_cast<const T*>(d->input);
    output = static_cast<T*>(d->output);
    b = *static_cast<const T*>(d->bound);
  }
};
template <class T, class Derived>
struct RangeOp : ElementwiseOp<T, T, Derived> {
  const T* input;
  T* output;
  T lo, hi;
  explicit RangeOp(const void* jobData) {
    const ClipRangeJobData* d = static_cast<const ClipRangeJobData*>(jobData);
    input = static_cast<const T*>(d->input);
    output = static_cast<T*>(d->output);
    lo = *static_cast<const T*>(d->lower);
    hi = *static_cast<const T*>(d->upper);
  }
};

struct ClipMinFloatOp : BoundOp<float, ClipMinFloatOp> {
  using BoundOp::BoundOp;
  float One(float x) const { return (b != b || x > b) ? x : b; }
};
struct ClipMaxFloatOp : BoundOp<float, ClipMaxFloatOp> {
  using BoundOp::BoundOp;
  float One(float x) const { return (b != b || x < b) ? x : b; }
};
struct ClipFloatTensorOp : RangeOp<float, ClipFloatTensorOp> {
  using RangeOp::RangeOp;
  float One(float x) const {
    float y = lo != lo ? x : (x > lo ? x : lo);
    return (hi != hi || y < hi) ? y : hi;
  }
};
struct ClipMaxIntOp : BoundOp<int32_t, ClipMaxIntOp> {
  using BoundOp::BoundOp;
  int32_t One(int32_t x) const { return x < b ? x : b; }
};
struct ClipMinIntOp : BoundOp<int32_t, ClipMinIntOp> {
  using BoundOp::BoundOp;
  int32_t One(int32_t x) const { return b < x ? x : b; }
};
struct ClipIntTensorOp : RangeOp<int32_t, ClipIntTensorOp> {
  using RangeOp::RangeOp;
  int32_t One(int32_t x) const {
    int32_t y = lo < x ? x : lo;
    return y < hi ? y : hi;
  }
};
}  // namespace

FLARE_UNARY_JOB(ClipMinFloatJob, Eight, ClipMinFloatOp)
FLARE_UNARY_JOB(ClipMaxFloatJob, Eight, ClipMaxFloatOp)
FLARE_UNARY_JOB(ClipFloatTensorJob, Eight, ClipFloatTensorOp)
FLARE_UNARY_JOB(ClipMaxIntJob, Eight, ClipMaxIntOp)
FLARE_UNARY_JOB(ClipMinIntJob, Eight, ClipMinIntOp)
FLARE_UNARY_JOB(ClipIntTensorJob, Eight, ClipIntTensorOp)

// ---------------------------------------------------------------- integers

namespace {
template <class Derived>
struct IntOp : ElementwiseOp<int32_t, int32_t, Derived> {
  const int32_t* input;
  int32_t* output;
  uint32_t p0, p1;
  explicit IntOp(const void* jobData) {
    const UnaryJobData* d = static_cast<const UnaryJobData*>(jobData);
    input = static_cast<const int32_t*>(d->input);
    output = static_cast<int32_t*>(d->output);
    p0 = static_cast<uint32_t>(d->parameter0.i);
    p1 = static_cast<uint32_t>(d->parameter1.i);
  }
};
#define FLARE_INT_JOB(name, expression)                         \
  struct name##Op : IntOp<name##Op> {                            \
    using IntOp::IntOp;                                          \
    int32_t One(int32_t x) const {                               \
      const uint32_t u = static_cast<uint32_t>(x);               \
      (void)u;                                                   \
      return static_cast<int32_t>(expression);                   \
    }                                                            \
  };
FLARE_INT_JOB(NegIntJob, 0u - u)
FLARE_INT_JOB(AbsIntJob, x < 0 ? 0u - u : u)
FLARE_INT_JOB(SquareIntJob, u* u)
FLARE_INT_JOB(SignIntJob, (x > 0) - (x < 0))
FLARE_INT_JOB(ScaleBiasIntJob, p1 + p0 * u)
#undef FLARE_INT_JOB
}  // namespace

FLARE_UNARY_JOB(NegIntJob, Eight, NegIntJobOp)
FLARE_UNARY_JOB(AbsIntJob, Eight, AbsIntJobOp)
FLARE_UNARY_JOB(SquareIntJob, Eight, SquareIntJobOp)
FLARE_UNARY_JOB(SignIntJob, Eight, SignIntJobOp)
FLARE_UNARY_JOB(ScaleBiasIntJob, Eight, ScaleBiasIntJobOp)

}  // namespace flare::FLARE_VARIANT
