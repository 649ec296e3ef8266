// Lane types and helpers for the math routines: GCC vector types with their operators, plus the few
// operations that need an instruction of their own. Included by every source that is compiled once
// per instruction-set variant; everything lives in flare::FLARE_VARIANT so that the two copies stay
// apart. FLARE_MATH_AVX2 (8-lane forms) and FLARE_MATH_FMA (fused multiply-add in the polynomials)
// follow the variant's target, or can be set by a source that raises its target with a pragma.
#pragma once
#include <stdint.h>
#include <immintrin.h>

#ifndef FLARE_VARIANT
#error "math routines are compiled once per variant with FLARE_VARIANT set"
#endif

#if defined(__AVX2__) && !defined(FLARE_MATH_AVX2)
#define FLARE_MATH_AVX2 1
#endif
#if defined(__FMA__) && !defined(FLARE_MATH_FMA)
#define FLARE_MATH_FMA 1
#endif

namespace flare::FLARE_VARIANT {

using f4 = __m128;
using d2 = __m128d;
typedef int32_t i4 __attribute__((vector_size(16)));
typedef int64_t l2 __attribute__((vector_size(16)));
#if FLARE_MATH_AVX2
using f8 = __m256;
using d4 = __m256d;
typedef int32_t i8 __attribute__((vector_size(32)));
typedef int64_t l4 __attribute__((vector_size(32)));
#endif

namespace lanes {

// Mask type of a double vector: what its comparisons give.
template <class D>
using MaskOf = decltype(D{} < D{});

template <class D>
inline MaskOf<D> Bits(D x) { return (MaskOf<D>)x; }
template <class D, class M>
inline D FromBits(M m) { return (D)m; }

template <class D>
inline D Splat(double v) { return D{} + v; }

// Integer lanes in wrap-around arithmetic: the bits the instruction gives, without the signed
// overflow that the lanes of a negative float, a NaN or a huge quadrant count would cause with
// the signed operators. The second operand may be a lane vector or a scalar.
typedef uint32_t u4 __attribute__((vector_size(16)));
typedef uint64_t ul2 __attribute__((vector_size(16)));
#if FLARE_MATH_AVX2
typedef uint32_t u8 __attribute__((vector_size(32)));
typedef uint64_t ul4 __attribute__((vector_size(32)));
#endif
template <class M>
struct UnsignedLanes;
template <> struct UnsignedLanes<i4> { using type = u4; };
template <> struct UnsignedLanes<l2> { using type = ul2; };
#if FLARE_MATH_AVX2
template <> struct UnsignedLanes<i8> { using type = u8; };
template <> struct UnsignedLanes<l4> { using type = ul4; };
#endif
template <class M, class B>
inline M WrapAdd(M a, B b) {
  using U = typename UnsignedLanes<M>::type;
  return (M)((U)a + (U)(M{} + b));
}
template <class M, class B>
inline M WrapSub(M a, B b) {
  using U = typename UnsignedLanes<M>::type;
  return (M)((U)a - (U)(M{} + b));
}

constexpr int64_t kSign = INT64_MIN;
constexpr int64_t kMagnitude = INT64_MAX;

template <class D>
inline D Abs(D x) { return FromBits<D>(Bits(x) & kMagnitude); }
template <class D>
inline MaskOf<D> SignBit(D x) { return Bits(x) & kSign; }
// x with the sign bit of s added (x is non-negative or a NaN).
template <class D, class M>
inline D OrSign(D x, M signBit) { return FromBits<D>(Bits(x) | signBit); }
template <class D>
inline D Select(MaskOf<D> m, D a, D b) { return m ? a : b; }
// a + b and a * b where both operands may be NaN: the first operand's NaN (quieted), as the order
// written gives it. The instruction returns its first source's NaN, but the compiler takes either
// operand first, so left to itself the result would depend on the variant, the optimisation level
// and even a lane's position in a block. For any lane type, float and double included.
template <class D>
inline D AddInOrder(D a, D b) { return a + Select(a != a, a, b); }
template <class D>
inline D MulInOrder(D a, D b) { return a * Select(a != a, a, b); }

// a*b + c: fused where the variant has it (unless the caller asks for the unfused order), otherwise
// a rounded product and a rounded sum.
#if FLARE_MATH_FMA
constexpr bool kFused = true;
#else
constexpr bool kFused = false;
#endif
#if FLARE_MATH_FMA
inline d2 FusedMla(d2 a, d2 b, d2 c) { return _mm_fmadd_pd(a, b, c); }
inline f4 FusedMla(f4 a, f4 b, f4 c) { return _mm_fmadd_ps(a, b, c); }
#if FLARE_MATH_AVX2
inline d4 FusedMla(d4 a, d4 b, d4 c) { return _mm256_fmadd_pd(a, b, c); }
inline f8 FusedMla(f8 a, f8 b, f8 c) { return _mm256_fmadd_ps(a, b, c); }
#endif
#endif
// For double and float lanes alike.
template <bool Fused = kFused, class V>
inline V Mla(V a, V b, V c) {
#if FLARE_MATH_FMA
  if constexpr (Fused) return FusedMla(a, b, c);
#endif
  return a * b + c;
}
inline d2 Sqrt(d2 x) { return _mm_sqrt_pd(x); }
inline bool Any(l2 m) { return _mm_movemask_pd((d2)m) != 0; }
#if FLARE_MATH_AVX2
inline d4 Sqrt(d4 x) { return _mm256_sqrt_pd(x); }
inline bool Any(l4 m) { return _mm256_movemask_pd((d4)m) != 0; }
#endif

template <class D>
constexpr int kLanes = sizeof(D) / sizeof(double);

// c[0] + c[1]*z + ... + c[n-1]*z^(n-1) by Estrin's scheme: pairs, then pairs of pairs, so that the
// dependency chain grows with log2(n) rather than n.
template <int first, int count, bool Fused, class D, class C, int n>
inline D EstrinPart(const C (&c)[n], const D* powers) {
  if constexpr (count == 1) {
    return D{} + c[first];
  } else {
    constexpr int level = count > 8 ? 3 : count > 4 ? 2 : count > 2 ? 1 : 0;
    constexpr int half = 1 << level;
    return Mla<Fused>(EstrinPart<first + half, count - half, Fused>(c, powers), powers[level],
                      EstrinPart<first, half, Fused>(c, powers));
  }
}
template <bool Fused = kFused, class D, class C, int n>
inline D Poly(D z, const C (&c)[n]) {
  static_assert(n <= 16);
  D powers[4];
  powers[0] = z;
  powers[1] = z * z;
  powers[2] = powers[1] * powers[1];
  powers[3] = powers[2] * powers[2];
  return EstrinPart<0, n, Fused>(c, powers);
}

// Nearest integer of x (|x| < 2^51) as a double, and its low bits as an integer lane.
constexpr double kRoundMagic = 0x1.8p52;
template <class D>
inline D RoundToInt(D x, MaskOf<D>& low) {
  D t = x + kRoundMagic;
  low = Bits(t);
  return t - kRoundMagic;
}

// Float vectors through double halves: pow works in double precision and rounds once.
template <class Core>
inline f4 OnHalves(f4 x, f4 y, Core core) {
  d2 lo = core(_mm_cvtps_pd(x), _mm_cvtps_pd(y));
  d2 hi = core(_mm_cvtps_pd(_mm_movehl_ps(x, x)), _mm_cvtps_pd(_mm_movehl_ps(y, y)));
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}
#if FLARE_MATH_AVX2
template <class Core>
inline f8 OnHalves(f8 x, f8 y, Core core) {
  d4 lo = core(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), _mm256_cvtps_pd(_mm256_castps256_ps128(y)));
  d4 hi = core(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)), _mm256_cvtps_pd(_mm256_extractf128_ps(y, 1)));
  return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}
#endif
// One float through the 4-lane single-precision code, lane 0.
template <class Core>
inline float OnLane(float x, Core core) {
  return _mm_cvtss_f32(core(_mm_set1_ps(x)));
}
// One float through the same code as a vector lane, so that single elements and blocks agree.
template <class Core>
inline float OnScalar(float x, float y, Core core) {
  return _mm_cvtss_f32(_mm_cvtpd_ps(core(_mm_set1_pd(x), _mm_set1_pd(y))));
}

}  // namespace lanes
}  // namespace flare::FLARE_VARIANT
