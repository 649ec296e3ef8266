// Helpers for the float element-wise jobs: each job writes its formula once, as a template over the
// lane type (float for single elements, 4 or 8 lanes for vector blocks), and MathUnaryOp turns it
// into the element-wise loop's One and Block. Comparisons, selects and the math routines have one
// overload per lane type, so a block's lanes and a single element take the same steps.
#pragma once
#include "job_kernels/tensor/Elementwise.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {
namespace unary {

// ---- selects and bit operations, per lane type ----
inline float Sel(bool m, float a, float b) { return m ? a : b; }
inline f4 Sel(i4 m, f4 a, f4 b) { return m ? a : b; }
#if FLARE_MATH_AVX2
inline f8 Sel(i8 m, f8 a, f8 b) { return m ? a : b; }
#endif

template <class V>
inline auto Bits(V x) {
  if constexpr (sizeof(V) == 4) return __builtin_bit_cast(uint32_t, x);
  else if constexpr (sizeof(V) == 16) return (i4)x;
#if FLARE_MATH_AVX2
  else return (i8)x;
#endif
}
template <class V, class B>
inline V FromBits(B b) {
  if constexpr (sizeof(V) == 4) return __builtin_bit_cast(float, b);
  else return (V)b;
}
template <class V>
inline V SplatBits(uint32_t b) {
  if constexpr (sizeof(V) == 4) return __builtin_bit_cast(float, b);
  else return FromBits<V>(decltype(Bits(V{})){} + (int32_t)b);
}
template <class V>
inline V Splat(float c) {
  if constexpr (sizeof(V) == 4) return c;
  else return V{} + c;
}
template <class V>
inline V AbsOf(V x) { return FromBits<V>(Bits(x) & 0x7fffffff); }
template <class V>
inline V NegOf(V x) { return FromBits<V>(Bits(x) ^ (int32_t)0x80000000); }
template <class V>
inline auto IsNaN(V x) { return x != x; }
// The formulas' min and max: the first operand when it wins the comparison, else the second, so a
// NaN first operand yields the second.
template <class V>
inline V MinOf(V a, V b) { return Sel(a < b, a, b); }
template <class V>
inline V MaxOf(V a, V b) { return Sel(a > b, a, b); }
// On vector lanes that is what minps and maxps do, in one instruction instead of a compare and a
// select.
inline f4 MinOf(f4 a, f4 b) { return _mm_min_ps(a, b); }
inline f4 MaxOf(f4 a, f4 b) { return _mm_max_ps(a, b); }
#if FLARE_MATH_AVX2
inline f8 MinOf(f8 a, f8 b) { return _mm256_min_ps(a, b); }
inline f8 MaxOf(f8 a, f8 b) { return _mm256_max_ps(a, b); }
#endif
template <class V>
inline V Clamp(V v, float lo, float hi) { return MaxOf(MinOf(v, Splat<V>(hi)), Splat<V>(lo)); }
// A value the optimiser cannot see through, so that an operation with it is computed as written
// (1 * x stays a product, which quiets a signalling NaN, in every lane type).
template <class V>
inline V Kept(V v) {
  __asm__("" : "+x"(v));
  return v;
}
// Sums and products whose operands may both be NaN take the first one's NaN.
using lanes::AddInOrder;
using lanes::MulInOrder;

// ---- the math routines, per lane type ----
inline float Exp(float x) { return MathExpf(x); }
inline f4 Exp(f4 x) { return MathExpf4(x); }
inline float Log(float x) { return MathLogf(x); }
inline f4 Log(f4 x) { return MathLogf4(x); }
inline float Tanh(float x) { return MathTanhf(x); }
inline f4 Tanh(f4 x) { return MathTanhf4(x); }
inline float Pow(float x, float y) { return MathPowf(x, y); }
inline f4 Pow(f4 x, f4 y) { return MathPowf4(x, y); }
inline float Sqrt(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
inline f4 Sqrt(f4 x) { return _mm_sqrt_ps(x); }
#if FLARE_MATH_AVX2
inline f8 Exp(f8 x) { return MathExpf8(x); }
inline f8 Log(f8 x) { return MathLogf8(x); }
inline f8 Tanh(f8 x) { return MathTanhf8(x); }
inline f8 Pow(f8 x, f8 y) { return MathPowf8(x, y); }
inline f8 Sqrt(f8 x) { return _mm256_sqrt_ps(x); }
#endif

// Abramowitz and Stegun 7.1.26, in the order of evaluation that ErfJob and GeluJob share.
template <class V>
inline V ErfApprox(V x) {
  V a = AbsOf(x);
  V t = 1.0f / (a * 0.3275911f + 1.0f);
  V t2 = t * t, t3 = t * t2, t4 = t * t3, t5 = t * t4;
  V p = t * 0.2548296f;
  p = t2 * -0.28449672f + p;
  p = t3 * 1.4214138f + p;
  p = t4 * -1.4531521f + p;
  p = t5 * 1.0614054f + p;
  V e = Exp(NegOf(a) * a);
  V s = Sel(x > 0.0f, Splat<V>(1.0f), Sel(x < 0.0f, Splat<V>(-1.0f), Splat<V>(0.0f)));
  return (1.0f - e * p) * s;
}

// A float job over UnaryJobData whose formula is Derived::F<V>(V): single elements take F<float>,
// blocks the widest lanes the variant has.
template <class Derived>
struct MathUnaryOp : ElementwiseOp<float, float, Derived> {
  const float* input;
  float* output;
  float p0, p1;
  explicit MathUnaryOp(const void* jobData) {
    const UnaryJobData* d = static_cast<const UnaryJobData*>(jobData);
    input = static_cast<const float*>(d->input);
    output = static_cast<float*>(d->output);
    p0 = d->parameter0.f;
    p1 = d->parameter1.f;
  }
  float One(float x) const { return static_cast<const Derived*>(this)->F(x); }
  // Flattened, so that the routine's code joins the loop (its constants stay in registers) rather
  // than being called per vector where the single-element form has taken the inlined copy; the
  // vectors of a block unrolled, so that they stay in registers and their chains overlap (a loop
  // over them went through the stack, and a long routine's latency bounded it).
  template <int N>
  [[gnu::flatten]] void Block(const float* in, float* out) const {
    const Derived& d = *static_cast<const Derived*>(this);
#if FLARE_MATH_AVX2
    if constexpr (N % 8 == 0) {
      f8 v[N / 8];
#pragma GCC unroll 8
      for (int k = 0; k < N / 8; ++k) v[k] = _mm256_loadu_ps(in + 8 * k);
#pragma GCC unroll 8
      for (int k = 0; k < N / 8; ++k) _mm256_storeu_ps(out + 8 * k, d.F(v[k]));
      return;
    }
#endif
    f4 v[N / 4];
#pragma GCC unroll 8
    for (int k = 0; k < N / 4; ++k) v[k] = _mm_loadu_ps(in + 4 * k);
#pragma GCC unroll 8
    for (int k = 0; k < N / 4; ++k) _mm_storeu_ps(out + 4 * k, d.F(v[k]));
  }
};

// A job whose body is the element-wise loop of class C over Op.
#define FLARE_UNARY_JOB(name, blockClass, Op)                                                   \
  bool name(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {         \
    return RunElementwise<BlockClass::blockClass, Op>(jobData, ranges, jobIndex);               \
  }
// The same for a formula given inline as the body of F.
#define FLARE_FLOAT_JOB(name, blockClass, ...)                          \
  namespace {                                                           \
  struct name##Op : unary::MathUnaryOp<name##Op> {                       \
    using MathUnaryOp::MathUnaryOp;                                     \
    template <class V>                                                  \
    V F(V x) const {                                                    \
      __VA_ARGS__                                                       \
    }                                                                   \
  };                                                                    \
  }                                                                     \
  FLARE_UNARY_JOB(name, blockClass, name##Op)

}  // namespace unary
}  // namespace flare::FLARE_VARIANT
