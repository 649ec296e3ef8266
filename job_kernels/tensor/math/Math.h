// The library's elementary functions. The float32 routines except pow evaluate in single precision
// with their own reduction and polynomials; pow evaluates in double precision with short
// polynomials and rounds once, which keeps it well inside its 1.0 ulp class; the float64 routines carry the extra bits they need as
// double-double pairs. Sine, cosine and tangent reduce any finite argument exactly: Cody-Waite with
// a four-part pi/2 (below 8192 for float, 2^20 for double), the bits of 2/pi (Payne-Hanek) above.
// Scalar forms run the vector code on one lane, so a single element gets the same result as a
// vector lane. Nothing here calls a library: the rounding routines are written out too.
#pragma once
#include "Lanes.h"

namespace flare::FLARE_VARIANT {
namespace mathcore {
using namespace lanes;

constexpr double kInf = __builtin_inf();
constexpr double kNaN = __builtin_nan("");
constexpr double kLn2Hi = 0x1.62e42feep-1, kLn2Lo = 0x1.a39ef35793c76p-33;
constexpr double kInvLn2 = 0x1.71547652b82fep+0;
constexpr double kInvLn2Hi = 0x1.71547652p+0, kInvLn2Lo = 0x1.705fc2eefa2p-33;
constexpr double kSqrt2 = 0x1.6a09e667f3bcdp+0;
constexpr double kPio2Hi = 0x1.921fb54442d18p+0, kPio2Lo = 0x1.1a62633145c07p-54;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
// pi/2 in four parts; the first three have 33 bits, so n*part is exact for n < 2^20.
constexpr double kP1 = 0x1.921fb544p+0, kP2 = 0x1.0b4611a6p-34, kP3 = 0x1.3198a2ep-69, kP4 = 0x1.b839a252049c1p-104;
// Below this magnitude the four-part reduction is exact enough; above it the bits of 2/pi are used.
constexpr double kCodyWaiteLimit = 0x1p20;

// Taylor coefficients.
// log(1+f) = f - f^2/2 + s*(f^2/2 + R), s = f/(2+f), R = sum 2 s^(2k) / (2k+1).
constexpr double kLogPoly[] = {2.0 / 3, 2.0 / 5, 2.0 / 7, 2.0 / 9, 2.0 / 11, 2.0 / 13, 2.0 / 15, 2.0 / 17, 2.0 / 19};
constexpr double kSinPoly[] = {-1.0 / 6, 1.0 / 120, -1.0 / 5040, 1.0 / 362880, -1.0 / 39916800,
                               1.0 / 6227020800.0, -1.0 / 1307674368000.0, 1.0 / 355687428096000.0};
constexpr double kCosPoly[] = {1.0 / 24, -1.0 / 720, 1.0 / 40320, -1.0 / 3628800, 1.0 / 479001600,
                               -1.0 / 87178291200.0, 1.0 / 20922789888000.0};

// The bits of 2/pi after the binary point, 64 to a word, most significant first.
constexpr uint64_t kTwoOverPiBits[20] = {
    0xa2f9836e4e441529ull, 0xfc2757d1f534ddc0ull, 0xdb6295993c439041ull, 0xfe5163abdebbc561ull,
    0xb7246e3a424dd2e0ull, 0x06492eea09d1921cull, 0xfe1deb1cb129a73eull, 0xe88235f52ebb4484ull,
    0xe99c7026b45f7e41ull, 0x3991d639835339f4ull, 0x9c845f8bbdf9283bull, 0x1ff897ffde05980full,
    0xef2f118b5a0a6d1full, 0x6d367ecf27cb09b7ull, 0x4f463f669e5fea2dull, 0x7527bac7ebe5f17bull,
    0x3d0739f78a5292eaull, 0x6bfb5fb11f8d5d08ull, 0x56033046fc7b6babull, 0xf0cfbc209af4361dull};

// ---------------------------------------------------------------- logarithm

// The pieces of log(x) for finite x > 0: x = 2^k (1 + f), f in [sqrt(1/2) - 1, sqrt(2) - 1);
// log(1+f) = f - hfsq + tail.
template <class D>
struct LogParts {
  D k, f, hfsq, tail;
};
template <class D>
inline LogParts<D> SplitLog(D x) {
  MaskOf<D> tiny = x < 0x1p-1022;
  x = Select(tiny, x * 0x1p54, x);
  MaskOf<D> b = Bits(x);
  // The exponent field as a double: its bits placed under 2^52.
  D field = FromBits<D>(((b >> 52) & 0x7ff) | 0x4330000000000000ll) - 0x1p52;
  D m = FromBits<D>((b & 0x000fffffffffffffll) | 0x3ff0000000000000ll);
  MaskOf<D> big = m > kSqrt2;
  m = Select(big, m * 0.5, m);
  D k = field - 1023.0 + Select(big, Splat<D>(1.0), Splat<D>(0.0)) - Select(tiny, Splat<D>(54.0), Splat<D>(0.0));
  D f = m - 1.0;
  D hfsq = 0.5 * f * f;
  D s = f / (2.0 + f);
  D z = s * s;
  D R = z * Poly(z, kLogPoly);
  return {k, f, hfsq, s * (hfsq + R)};
}

// The special values of every logarithm: 0 gives -inf, a negative number or NaN gives NaN, +inf
// gives +inf.
template <class D>
inline D LogSpecials(D x, D y) {
  y = Select(x == kInf, x, y);
  y = Select(x == 0.0, Splat<D>(-kInf), y);
  return Select((x < 0.0) | (x != x), Splat<D>(kNaN), y);
}

template <class D>
inline D Log(D x) {
  LogParts<D> p = SplitLog(x);
  D y = p.k * kLn2Hi - ((p.hfsq - (p.tail + p.k * kLn2Lo)) - p.f);
  return LogSpecials(x, y);
}

template <class D>
inline D Log2(D x) {
  LogParts<D> p = SplitLog(x);
  // log(1+f) as hi + lo with a short hi, so that hi times the short part of 1/ln2 is exact.
  D hi = p.f - p.hfsq;
  hi = FromBits<D>(Bits(hi) & (int64_t)0xffffffff00000000ull);
  D lo = ((p.f - hi) - p.hfsq) + p.tail;
  D valHi = hi * kInvLn2Hi;
  D valLo = (lo + hi) * kInvLn2Lo + lo * kInvLn2Hi;
  D w = p.k + valHi;
  valLo = valLo + ((p.k - w) + valHi);
  return LogSpecials(x, valLo + w);
}


// ---------------------------------------------------------------- trigonometric

// x = n pi/2 + (hi + lo), |hi + lo| <= pi/4 (a little more after rounding); quadrant is n mod 4.
template <class D>
struct Reduced {
  MaskOf<D> quadrant;
  D hi, lo;
};

// Exact product of a and b as p + e (Veltkamp split), without fused multiply-add.
inline void TwoProduct(double a, double b, double& p, double& e) {
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  p = a * b;
  double ca = kSplit * a, cb = kSplit * b;
  double ah = ca - (ca - a), al = a - ah;
  double bh = cb - (cb - b), bl = b - bh;
  e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// 64 bits of 2/pi starting after bit `position` (bits before the binary point are zero).
inline uint64_t TwoOverPiWindow(int position) {
  if (position <= -64) return 0;
  if (position < 0) return kTwoOverPiBits[0] >> -position;
  int word = position >> 6, shift = position & 63;
  if (shift == 0) return kTwoOverPiBits[word];
  return (kTwoOverPiBits[word] << shift) | (kTwoOverPiBits[word + 1] >> (64 - shift));
}

// Payne-Hanek reduction of one finite x with |x| >= 2^20; a non-finite x gives NaN parts.
inline void ReduceLarge(double x, int64_t& quadrant, double& hi, double& lo) {
  uint64_t bits = __builtin_bit_cast(uint64_t, x);
  int field = (int)((bits >> 52) & 0x7ff);
  if (field == 0x7ff) {
    quadrant = 0;
    hi = lo = x - x;
    return;
  }
  // |x| = m 2^e; bits of 2/pi up to index e - 2 only add multiples of 4 to x*2/pi.
  uint64_t m = (bits & 0x000fffffffffffffull) | (1ull << 52);
  int e = field - 1075;
  int start = e - 2;
  uint64_t w0 = TwoOverPiWindow(start), w1 = TwoOverPiWindow(start + 64), w2 = TwoOverPiWindow(start + 128);
  // m * (w0:w1:w2) mod 2^192: two integer bits (the quadrant) and 190 bits of fraction.
  unsigned __int128 p2 = (unsigned __int128)m * w2;
  unsigned __int128 p1 = (unsigned __int128)m * w1;
  unsigned __int128 t = (unsigned __int128)(uint64_t)p1 + (uint64_t)(p2 >> 64);
  uint64_t r0 = (uint64_t)p2, r1 = (uint64_t)t;
  uint64_t r2 = m * w0 + (uint64_t)(p1 >> 64) + (uint64_t)(t >> 64);
  uint64_t fracHi = (r2 << 2) | (r1 >> 62);
  uint64_t fracLo = (r1 << 2) | (r0 >> 62);
  // A fraction of one half or more rounds the quadrant up; the signed view gives fraction - 1.
  int64_t q = (int64_t)(r2 >> 62) + (int64_t)(fracHi >> 63);
  // A head with the low 11 bits cleared, exact as a double, and those 11 bits: converting the whole
  // word rounds it and can give 2^63, which no int64_t holds.
  int64_t sh = (int64_t)fracHi;
  double d1 = (double)(sh & ~(int64_t)0x7ff);
  int64_t rest = sh & 0x7ff;
  double fh = d1 * 0x1p-64;
  double fl = ((double)rest + (double)fracLo * 0x1p-64) * 0x1p-64;
  double s = fh + fl;
  fl = fl - (s - fh);
  fh = s;
  // (fh + fl) * pi/2 as a double-double.
  double p, err;
  TwoProduct(fh, kPio2Hi, p, err);
  err = err + (fh * kPio2Lo + fl * kPio2Hi);
  hi = p + err;
  lo = err - (hi - p);
  if ((int64_t)bits < 0) {
    hi = -hi;
    lo = -lo;
    q = -q;
  }
  quadrant = q & 3;
}

template <class D>
inline Reduced<D> ReducePio2(D x) {
  Reduced<D> r;
  D n = RoundToInt(x * kTwoOverPi, r.quadrant);
  D t = x - n * kP1;
  D b = -(n * kP2);
  D s = t + b;
  D bb = s - t;
  D e = (t - (s - bb)) + (b - bb);
  D c = -(n * kP3);
  D s2 = s + c;
  D cc = s2 - s;
  D e2 = (s - (s2 - cc)) + (c - cc);
  D lo = (e + e2) - n * kP4;
  r.hi = s2 + lo;
  r.lo = lo - (r.hi - s2);
  MaskOf<D> large = Abs(x) >= kCodyWaiteLimit;
  if (Any(large)) {
    for (int i = 0; i < kLanes<D>; ++i) {
      if (!large[i]) continue;
      int64_t q;
      double hi, lo2;
      ReduceLarge(x[i], q, hi, lo2);
      r.quadrant[i] = q;
      r.hi[i] = hi;
      r.lo[i] = lo2;
    }
  }
  r.quadrant = r.quadrant & 3;
  return r;
}

// sin and cos of a reduced argument hi + lo.
template <class D>
inline D SinReduced(D hi, D lo, D z) {
  return hi + (hi * z * Poly(z, kSinPoly) + lo * (1.0 - 0.5 * z));
}
template <class D>
inline D CosReduced(D hi, D lo, D z) {
  D hz = 0.5 * z;
  D w = 1.0 - hz;
  return w + (((1.0 - w) - hz) + (z * z * Poly(z, kCosPoly) - hi * lo));
}

template <class D>
inline D Sin(D x) {
  Reduced<D> r = ReducePio2(x);
  D z = r.hi * r.hi;
  D s = SinReduced(r.hi, r.lo, z), c = CosReduced(r.hi, r.lo, z);
  D y = Select((r.quadrant & 1) != 0, c, s);
  y = Select((r.quadrant & 2) != 0, -y, y);
  return Select(x == 0.0, x, y);  // the reduction loses the sign of -0
}

template <class D>
inline D Cos(D x) {
  Reduced<D> r = ReducePio2(x);
  D z = r.hi * r.hi;
  D s = SinReduced(r.hi, r.lo, z), c = CosReduced(r.hi, r.lo, z);
  D y = Select((r.quadrant & 1) != 0, -s, c);
  return Select((r.quadrant & 2) != 0, -y, y);
}

template <class D>
inline D Tan(D x) {
  Reduced<D> r = ReducePio2(x);
  D z = r.hi * r.hi;
  D s = SinReduced(r.hi, r.lo, z), c = CosReduced(r.hi, r.lo, z);
  MaskOf<D> odd = (r.quadrant & 1) != 0;
  return Select(x == 0.0, x, Select(odd, -c, s) / Select(odd, s, c));
}

// ---------------------------------------------------------------- hyperbolic and power

// ---------------------------------------------------------------- single precision

// Float lanes (f4, f8): e^x and tanh evaluated in float with their own reduction and polynomials,
// inside their 1.0 and 3.5 ulp classes at the cost of the float arithmetic alone.
template <class F>
inline F SplatF(float v) { return F{} + v; }
template <class F>
inline F AbsF(F x) { return FromBits<F>(Bits(x) & 0x7fffffff); }
constexpr int32_t kSignF = (int32_t)0x80000000u;

// ln 2 in two parts: the first has 12 bits, so n*part1 is exact for |n| < 2^12, and the two
// together are within 2^-39 of ln 2 (n times that stays below a hundredth of an ulp).
constexpr float kLn2F1 = 0x1.62ep-1f, kLn2F2 = 0x1.0bfbe8p-15f;
constexpr float kInvLn2F = 0x1.715476p+0f;
// e^r = 1 + r + r^2 (1/2 + r/6 + ... + r^5/5040): the Taylor tail is below 6e-9 relative on
// |r| <= ln2/2 (a tenth of an ulp).
constexpr float kExpPolyF[] = {1.0f / 2, 1.0f / 6, 1.0f / 24, 1.0f / 120, 1.0f / 720, 1.0f / 5040};
// tanh(a) = a + a^3 (-1/3 + 2/15 a^2 - ...) to a^13: the tail is below 1e-8 relative on a <= 0.4.
constexpr float kTanhPolyF[] = {-1.0f / 3, 2.0f / 15, -17.0f / 315, 62.0f / 2835, -1382.0f / 155925,
                                21844.0f / 6081075};
constexpr float kTanhSmallF = 0.4f;

// min and max that give the second operand when a lane is NaN (one instruction each).
inline f4 MinF(f4 a, f4 b) { return _mm_min_ps(a, b); }
inline f4 MaxF(f4 a, f4 b) { return _mm_max_ps(a, b); }
#if FLARE_MATH_AVX2
inline f8 MinF(f8 a, f8 b) { return _mm256_min_ps(a, b); }
inline f8 MaxF(f8 a, f8 b) { return _mm256_max_ps(a, b); }
#endif
// Whether any or every lane of a mask is set. The routines branch on them only for the rare lanes
// (special values, subnormals, large arguments), so that the common path does none of their work.
inline bool AnyF(i4 m) { return _mm_movemask_ps((f4)m) != 0; }
inline bool AllF(i4 m) { return _mm_movemask_ps((f4)m) == 0xf; }
#if FLARE_MATH_AVX2
inline bool AnyF(i8 m) { return _mm256_movemask_ps((f8)m) != 0; }
inline bool AllF(i8 m) { return _mm256_movemask_ps((f8)m) == 0xff; }
#endif

// v rounded to the nearest integer (ties to even), as a float and as an integer lane: one conversion
// each way. A lane beyond 2^31 or NaN gives -2^31, which its caller replaces or ignores.
inline f4 RoundF(f4 v, i4& n) {
  __m128i i = _mm_cvtps_epi32(v);
  n = (i4)i;
  return _mm_cvtepi32_ps(i);
}
#if FLARE_MATH_AVX2
inline f8 RoundF(f8 v, i8& n) {
  __m256i i = _mm256_cvtps_epi32(v);
  n = (i8)i;
  return _mm256_cvtepi32_ps(i);
}
#endif

template <bool Fused, class F, int n>
inline F HornerF(F z, const float (&c)[n]) {
  F p = SplatF<F>(c[n - 1]);
  // Unrolled, so that every coefficient is a constant vector (not a load and a splat per step).
#pragma GCC unroll 16
  for (int i = n - 2; i >= 0; --i) p = Mla<Fused>(p, z, SplatF<F>(c[i]));
  return p;
}
// The float routines' polynomials: Horner's scheme where each step is one fused multiply-add;
// unfused, Estrin's, whose dependency chain is a few steps of product and sum instead of n (the
// lanes' latency, not their instruction count, bounds a loop of those there). The sine's short
// polynomial and the logarithms' (log10's margin in its class is small) keep Horner's in both.
template <bool Fused, class F, int n>
inline F PolyF(F z, const float (&c)[n]) {
  if constexpr (Fused) return HornerF<true>(z, c);
  else return Poly<false>(z, c);
}

// e^c in single precision: c = n ln2 + r, e^r by its polynomial, then 2^n. Wide takes c in
// [-110, 100] and applies 2^n in two halves, so that results down to the smallest subnormal and up
// to overflow come out of the arithmetic itself; otherwise |c| <= 87, so that 2^n is a normal number
// and one factor (the product rounds once either way, so both give the same results there).
template <bool Fused, bool Wide, class F>
inline F ExpCore(F c) {
  MaskOf<F> n;
  F nf = RoundF(c * kInvLn2F, n);
  // r = hi + lo: x - n*part1 is exact, n*part2 is far below it, and the rounding of their
  // difference is kept in lo (Fast2Sum), so that r is right to about 2^-31.
  F r1 = Mla<Fused>(nf, SplatF<F>(-kLn2F1), c);
  F p2 = nf * kLn2F2;
  F hi = r1 - p2;
  F lo = (r1 - hi) - p2;
  F q = PolyF<Fused>(hi, kExpPolyF);
  F p = (hi + Mla<Fused>(hi * hi, q, lo)) + 1.0f;
  if constexpr (Wide) {
    auto n1 = n >> 1;
    return p * FromBits<F>(WrapAdd(n1, 127) << 23) * FromBits<F>(WrapAdd(WrapSub(n, n1), 127) << 23);
  } else {
    return p * FromBits<F>(WrapAdd(n, 127) << 23);
  }
}

// e^x; the clamp keeps n small (a NaN lane becomes 100 there and is put back at the end).
template <bool Fused = kFused, class F>
inline F ExpF(F x) {
  if (AllF(AbsF(x) <= 87.0f)) return ExpCore<Fused, false>(x);
  F y = ExpCore<Fused, true>(MaxF(MinF(x, SplatF<F>(100.0f)), SplatF<F>(-110.0f)));
  return Select(x != x, x + x, y);
}

// tanh in single precision: an odd polynomial below 0.4, where (e^2a - 1)/(e^2a + 1) would lose
// bits to cancellation, that quotient above (1 from 9 on); the sign of x put back (zeros keep it)
// and NaN passed on.
template <class F>
inline F TanhF(F x) {
  F a = AbsF(x);
  F z = a * a;
  F small = Mla(a * z, PolyF<kFused>(z, kTanhPolyF), a);
  // 9 as the first operand, so that a NaN lane stays NaN through the exponential and the quotient.
  F e = ExpCore<kFused, false>(MinF(SplatF<F>(9.0f), a) * 2.0f);
  F large = (e - 1.0f) / (e + 1.0f);
  F y = Select(a < kTanhSmallF, small, large);
  return FromBits<F>(Bits(y) | (Bits(x) & (int32_t)0x80000000u));
}


// ---- logarithms in single precision: one split serves log, log2 and log10.

// (log(1+f) - f) / f^2 on [sqrt(1/2) - 1, sqrt(2) - 1], near-minimax (tools/fit-math-poly.py log):
// 5e-9 off, which moves log(1+f) by less than a tenth of an ulp.
constexpr float kLogPolyF[] = {-0x1p-1f,        0x1.55554ep-2f,  -0x1.000008p-2f, 0x1.99a13p-3f,   -0x1.5559e6p-3f,
                               0x1.237a56p-3f,  -0x1.fcc1aep-4f, 0x1.e3d33ap-4f,  -0x1.d962f2p-4f, 0x1.15425cp-4f};
constexpr float kInvLn10F = 0x1.bcb7b2p-2f;
// 1/ln 10 and log10(2) in two parts each; the first parts are short enough that a 11-bit head of
// log(1+f) times the one and k times the other are exact.
constexpr float kInvLn10F1 = 0x1.bccp-2f, kInvLn10F2 = -0x1.09d5b2p-15f;
constexpr float kLog10Of2F1 = 0x1.344p-2f, kLog10Of2F2 = 0x1.3509f8p-18f;
constexpr int32_t kSqrtHalfBits = 0x3f3504f3;

// x = 2^k (1 + f) with 1 + f in [sqrt(1/2), sqrt(2)) (f exact), and log(1+f) = f + t. Subnormal x
// are scaled into the normal range first. `normal` tells whether every lane is a positive normal
// number: then there is neither scaling nor a special value to put in.
template <class F>
struct LogPartsF {
  F k, f, t;
  bool normal;
};
template <class F>
inline LogPartsF<F> SplitLogF(F x) {
  bool normal = AllF((x >= 0x1p-126f) & (x < __builtin_inff()));
  auto ix = WrapSub(Bits(x), kSqrtHalfBits);
  if (!normal) {
    // Masks rather than selects: a factor of 2^23 or 1, whose 23 the exponent field then counts
    // too many (fewer instructions without blends).
    auto tiny = x < 0x1p-126f;
    auto scale = tiny & (23 << 23);
    ix = WrapSub(WrapSub(Bits(x * FromBits<F>(scale + 0x3f800000)), kSqrtHalfBits), scale);
  }
  F k = __builtin_convertvector(ix >> 23, F);
  F f = FromBits<F>((ix & 0x007fffff) + kSqrtHalfBits) - 1.0f;
  return {k, f, f * f * HornerF<kFused>(f, kLogPolyF), normal};
}

// Every logarithm's special values: 0 gives -inf, a negative number or NaN gives NaN, +inf gives +inf.
template <class F>
inline F LogSpecialsF(const LogPartsF<F>& p, F x, F y) {
  if (p.normal) return y;
  F special = Select(x == 0.0f, SplatF<F>(-__builtin_inff()),
                     Select(x == __builtin_inff(), x, SplatF<F>(__builtin_nanf(""))));
  return Select((x > 0.0f) & (x < __builtin_inff()), y, special);
}

// k ln2 + log(1+f): k times the short part of ln 2 is exact, the rest is added to the smaller terms.
template <class F>
inline F LogF(F x) {
  LogPartsF<F> p = SplitLogF(x);
  return LogSpecialsF(p, x, p.k * kLn2F1 + (p.f + (p.t + p.k * kLn2F2)));
}

template <class F>
inline F Log2F(F x) {
  LogPartsF<F> p = SplitLogF(x);
  return LogSpecialsF(p, x, p.k + (p.f + p.t) * kInvLn2F);
}

// log10 has the tighter class (1.0 ulp): log(1+f) as hi + lo, its 11-bit head times the short part
// of 1/ln 10 and k times the short part of log10(2) are exact, and their sum keeps its rounding
// error, so that only the last addition rounds at the result's scale.
template <class F>
inline F Log10F(F x) {
  LogPartsF<F> p = SplitLogF(x);
  F hi = p.f + p.t;
  F lo = p.t - (hi - p.f);
  F hh = FromBits<F>(Bits(hi) & (int32_t)0xffffe000u);
  F a = p.k * kLog10Of2F1, b = hh * kInvLn10F1;
  F s = a + b;
  F bb = s - a;
  F e = (a - (s - bb)) + (b - bb);
  F rest = (hi - hh) * kInvLn10F1 + (hi * kInvLn10F2 + (lo * kInvLn10F + p.k * kLog10Of2F2));
  return LogSpecialsF(p, x, s + (e + rest));
}


// ---- sine and cosine in single precision.

// One odd polynomial serves both: x = q pi/2 + r with |r| <= pi/2, q even for the sine and odd for
// the cosine, so that sin x and cos x are +-sin r.
// pi/2 in four parts, the first three of 11 bits, so that q times each is exact for q < 2^13; with
// the fourth they carry 63 bits of pi/2.
constexpr float kPio2F1 = 0x1.92p+0f, kPio2F2 = 0x1.fb4p-12f, kPio2F3 = 0x1.444p-24f, kPio2F4 = 0x1.68c234p-39f;
constexpr float kInvPiF = 0x1.45f306p-2f;
// Below this magnitude q stays under 2^13; above it the bits of 2/pi reduce the lane in double.
constexpr float kCodyWaiteLimitF = 8192.0f;
// (sin r - r) / r^3 in z = r^2 on |r| <= pi/2, near-minimax (tools/fit-math-poly.py sin): 7e-9
// off, a third of an ulp once scaled by r^2.
constexpr float kSinPolyF[] = {-0x1.555554p-3f, 0x1.11104cp-7f, -0x1.9fb622p-13f, 0x1.619968p-19f};

// x - q*part1 is exact, and so is the next difference for the q this range allows; each later step
// rounds at the scale of r. Lanes of larger magnitude (and infinities, which become NaN) take the
// exact reduction.
template <class F>
struct ReducedF {
  MaskOf<F> q;
  F r;
};
// The exact reduction of the marked lanes, with q of the parity asked for: the nearest quadrant
// moves by one towards r where its parity is the wrong one, which keeps |r| <= pi/2. A call of its
// own that takes and gives the lanes by value, so that the common path keeps them in registers.
template <class F>
[[gnu::noinline]] ReducedF<F> ReduceLargeLanes(int parity, F x, MaskOf<F> large, MaskOf<F> q, F r) {
  constexpr int lanes = int(sizeof(F) / sizeof(float));
  float xs[lanes], rs[lanes];
  int32_t qs[lanes], ls[lanes];
  __builtin_memcpy(xs, &x, sizeof(F));
  __builtin_memcpy(rs, &r, sizeof(F));
  __builtin_memcpy(qs, &q, sizeof(F));
  __builtin_memcpy(ls, &large, sizeof(F));
  for (int i = 0; i < lanes; ++i) {
    if (!ls[i]) continue;
    int64_t n;
    double hi, lo;
    ReduceLarge(xs[i], n, hi, lo);
    if (parity >= 0 && (n & 1) != parity) {
      double side = hi < 0 ? -1.0 : 1.0;
      n += hi < 0 ? -1 : 1;
      hi = (hi - side * kPio2Hi) + (lo - side * kPio2Lo);
      lo = 0;
    }
    qs[i] = int32_t(n);
    rs[i] = float(hi + lo);
  }
  ReducedF<F> red;
  __builtin_memcpy(&red.r, rs, sizeof(F));
  __builtin_memcpy(&red.q, qs, sizeof(F));
  return red;
}

// Parity 0 asks for an even q, 1 for an odd one (|r| <= pi/2), -1 for the nearest (|r| <= pi/4).
// Exact keeps the rounding of the third difference, which the tangent needs (3.3 ulp without it,
// where the sine and cosine move by less than a tenth).
template <int Parity, bool Exact, class F>
inline ReducedF<F> ReducePio2F(F x) {
  ReducedF<F> red;
  F q;
  if constexpr (Parity < 0) {
    q = RoundF(x * (2.0f * kInvPiF), red.q);
  } else {
    MaskOf<F> half;
    q = RoundF(Parity ? x * kInvPiF - 0.5f : x * kInvPiF, half);
    red.q = WrapAdd(WrapAdd(half, half), Parity);
    // For the sine q stays the rounded quotient and the parts below are doubled: the products are
    // the same values, one step sooner.
    if constexpr (Parity != 0) q = q * 2.0f + float(Parity);
  }
  constexpr float scale = Parity == 0 ? 2.0f : 1.0f;
  // The products with the first three parts are exact, so a fused multiply-add gives the same
  // differences.
  F mp3 = SplatF<F>(-(scale * kPio2F3));
  F r = Mla(q, SplatF<F>(-(scale * kPio2F1)), x);
  r = Mla(q, SplatF<F>(-(scale * kPio2F2)), r);
  F r3 = Mla(q, mp3, r);
  if constexpr (Exact) {
    // The third difference's rounding, kept and added with the last part (subtracted, so that a -0
    // stays -0).
    red.r = r3 - (q * (scale * kPio2F4) - Mla(q, mp3, r - r3));
  } else {
    red.r = r3 - q * (scale * kPio2F4);
  }
  // |x| >= the limit compared on the magnitude's bits (one integer comparison, without a copy of
  // the limit); NaN lanes count as large too, which the exact reduction turns into NaN as well.
  auto large = (Bits(x) & 0x7fffffff) > (__builtin_bit_cast(int32_t, kCodyWaiteLimitF) - 1);
  if (AnyF(large)) red = ReduceLargeLanes(Parity, x, large, red.q, red.r);
  return red;
}

// sin x = (-1)^(q/2) sin r; cos x = -(-1)^((q-1)/2) sin r. The sine is odd and every step of its
// reduction and polynomial is symmetric, so it works on |x| and gives the result x's sign (which
// also keeps -0, where r + r^3 p(z) would give +0).
template <bool Cosine, class F>
inline F SinCosF(F x) {
  ReducedF<F> red = ReducePio2F<Cosine ? 1 : 0, false>(Cosine ? x : AbsF(x));
  F r = red.r, z = r * r;
  F y = Mla(r * z, HornerF<kFused>(z, kSinPolyF), r);
  auto sign = ((Cosine ? WrapAdd(red.q, 1) : red.q) & 2) << 30;
  if constexpr (!Cosine) sign = sign ^ (Bits(x) & kSignF);
  return FromBits<F>(Bits(y) ^ sign);
}
template <class F>
inline F SinF(F x) { return SinCosF<false>(x); }
template <class F>
inline F CosF(F x) { return SinCosF<true>(x); }

// (tan r - r) / r^3 in z = r^2 on |r| <= pi/4, near-minimax (tools/fit-math-poly.py tan): 9e-9
// off, a tenth of an ulp once scaled by z.
constexpr float kTanPolyF[] = {0x1.555556p-2f, 0x1.111086p-3f,  0x1.ba5346p-5f, 0x1.623308p-6f,
                               0x1.46ba7cp-7f, 0x1.330992p-10f, 0x1.f8d22cp-9f};

// tan x = tan r in even quadrants and -1 / tan r in odd ones (the division rounds once more). -0
// stays -0 through the reduction and r + r^3 p(z) (p(0) is positive).
template <class F>
inline F TanF(F x) {
  ReducedF<F> red = ReducePio2F<-1, true>(x);
  F r = red.r, z = r * r;
  F t = Mla(r * z, PolyF<kFused>(z, kTanPolyF), r);
  // The odd quadrants' mask from q's low bit moved to the top and spread (two shifts, no constant).
  using U = typename UnsignedLanes<MaskOf<F>>::type;
  MaskOf<F> odd = (MaskOf<F>)((U)red.q << 31) >> 31;
  return Select(odd, -1.0f / t, t);
}

// ---- arctangents in single precision.

// (atan v - v) / v^3 in z = v^2 on 0 <= v <= 1, near-minimax (tools/fit-math-poly.py atan): 1.6e-8
// off, a quarter of an ulp once scaled by v^2.
constexpr float kAtanPolyF[] = {-0x1.555554p-2f, 0x1.99983cp-3f,  -0x1.246cd2p-3f, 0x1.c3f168p-4f, -0x1.6295f8p-4f,
                                0x1.0001c6p-4f,  -0x1.25dc12p-5f, 0x1.ba9f66p-7f,  -0x1.38de56p-9f};
// pi and pi/2 as a float and the float nearest to what it lacks.
constexpr float kPiHiF = 0x1.921fb6p+1f, kPiLoF = -0x1.777a5cp-24f;
constexpr float kPio2HiF = 0x1.921fb6p+0f, kPio2LoF = -0x1.777a5cp-25f;

// atan v for 0 <= v <= 1 (or NaN).
template <class F>
inline F AtanUnitF(F v) {
  F z = v * v;
  return Mla(v * z, PolyF<kFused>(z, kAtanPolyF), v);
}
// pi/2 - t and pi - t with the constants' missing part added last.
template <class F>
inline F Pio2MinusF(F t) { return (kPio2HiF - t) + kPio2LoF; }

// Above 1, atan a = pi/2 - atan(1/a); one division serves both sides: min(1, a) / max(1, a), whose
// second operand a NaN lane passes on.
template <class F>
inline F AtanF(F x) {
  F a = AbsF(x);
  auto inv = a > 1.0f;
  F one = SplatF<F>(1.0f);
  F t = AtanUnitF(MinF(one, a) / MaxF(one, a));
  t = Select(inv, Pio2MinusF(t), t);
  return FromBits<F>(Bits(t) | (Bits(x) & kSignF));
}

// Whether a or b is NaN, lane by lane (one comparison).
inline i4 UnorderedF(f4 a, f4 b) { return (i4)_mm_cmpunord_ps(a, b); }
#if FLARE_MATH_AVX2
inline i8 UnorderedF(f8 a, f8 b) { return (i8)_mm256_cmp_ps(a, b, _CMP_UNORD_Q); }
#endif

// atan of the smaller magnitude over the larger, then the octant and quadrant. The quotient is
// NaN exactly for the rare lanes: both zero (which gives 0 for it), both infinite (1) and a NaN
// operand (passed on); a branch on the whole vector puts those in, so the common path does none
// of it. min and max pick the same operands as the comparison for every other lane.
template <class F>
inline F Atan2F(F y, F x) {
  F ax = AbsF(x), ay = AbsF(y);
  auto steep = ay > ax;
  F num = MinF(ay, ax), den = MaxF(ay, ax);
  F v = num / den;
  auto nan = UnorderedF(x, y);
  bool special = AnyF((v != v) | nan);
  if (special) {
    v = Select(den == 0.0f, SplatF<F>(0.0f), v);
    v = Select(num == __builtin_inff(), SplatF<F>(1.0f), v);
  }
  F t = AtanUnitF(v);
  t = Select(steep, Pio2MinusF(t), t);
  t = Select((Bits(x) & kSignF) != 0, (kPiHiF - t) + kPiLoF, t);
  if (special) t = Select(nan, AddInOrder(y, x), t);
  return FromBits<F>(Bits(t) | (Bits(y) & kSignF));
}


// ---- arcsine and arccosine in single precision.

// (asin v - v) / v^3 in z = v^2 on 0 <= v <= 1/2, near-minimax (tools/fit-math-poly.py asin): 7e-8
// off, a fifth of an ulp once scaled by z.
constexpr float kAsinPolyF[] = {0x1.55555ep-3f, 0x1.332732p-4f, 0x1.70a6bcp-5f, 0x1.b311d2p-6f, 0x1.37fe16p-5f};

inline f4 SqrtF(f4 x) { return _mm_sqrt_ps(x); }
#if FLARE_MATH_AVX2
inline f8 SqrtF(f8 x) { return _mm256_sqrt_ps(x); }
#endif

// For a = |x|: asin a = v + v^3 p(v^2) with v = a up to 1/2; above, asin a = pi/2 - 2 asin v with
// v = sqrt((1 - a)/2), whose square (1 - a)/2 is exact. Gives asin v and whether a was above 1/2
// (a above 1 makes v NaN).
template <class F>
struct AsinPartsF {
  F s;
  MaskOf<F> upper;
};
template <class F>
inline AsinPartsF<F> AsinPartsOf(F a) {
  auto upper = a > 0.5f;
  F zUpper = (1.0f - a) * 0.5f;
  F z = Select(upper, zUpper, a * a);
  F v = Select(upper, SqrtF(zUpper), a);
  return {Mla(v * z, PolyF<kFused>(z, kAsinPolyF), v), upper};
}

template <class F>
inline F AsinF(F x) {
  AsinPartsF<F> p = AsinPartsOf(AbsF(x));
  F t = Select(p.upper, Pio2MinusF(p.s + p.s), p.s);
  return FromBits<F>(Bits(t) | (Bits(x) & kSignF));
}

// acos a = pi/2 - asin a up to 1/2, 2 asin v above; a negative x gives pi - acos |x|.
template <class F>
inline F AcosF(F x) {
  AsinPartsF<F> p = AsinPartsOf(AbsF(x));
  F s = FromBits<F>(Bits(p.s) ^ (Bits(x) & kSignF));
  F upper = p.s + p.s;
  upper = Select((Bits(x) & kSignF) != 0, (kPiHiF - upper) + kPiLoF, upper);
  return Select(p.upper, upper, Pio2MinusF(s));
}


// x^y for float32 operands held in doubles: 2^(y log2 |x|) with only the precision a float result
// needs (log2 to below 2^-38 relative, 2^r to about 2^-32), then the C library's special values.
// log2(1+f) = s (c0 + c1 z + ...), s = f / (2 + f), z = s^2, c_j = 2 / ((2j + 1) ln 2).
constexpr double kPowLog2Poly[] = {2.0 * kInvLn2,       2.0 / 3 * kInvLn2, 2.0 / 5 * kInvLn2, 2.0 / 7 * kInvLn2,
                                   2.0 / 9 * kInvLn2,   2.0 / 11 * kInvLn2, 2.0 / 13 * kInvLn2};
// 2^r = sum (r ln 2)^j / j! to j = 8 on |r| <= 1/2.
constexpr double kLn2D = 0x1.62e42fefa39efp-1;
constexpr double kPowExp2Poly[] = {1.0,
                                   kLn2D,
                                   kLn2D * kLn2D / 2,
                                   kLn2D * kLn2D * kLn2D / 6,
                                   kLn2D * kLn2D * kLn2D * kLn2D / 24,
                                   kLn2D * kLn2D * kLn2D * kLn2D * kLn2D / 120,
                                   kLn2D * kLn2D * kLn2D * kLn2D * kLn2D * kLn2D / 720,
                                   kLn2D * kLn2D * kLn2D * kLn2D * kLn2D * kLn2D * kLn2D / 5040,
                                   kLn2D * kLn2D * kLn2D * kLn2D * kLn2D * kLn2D * kLn2D * kLn2D / 40320};

// log2 a for a positive finite a (every float is a normal double): a = 2^k m, m in [sqrt(1/2),
// sqrt(2)). Adding 2^52 times 1023 less the bits of sqrt(1/2) puts k + 1023 in the exponent field
// (always positive, so a logical shift takes it) and m's offset in the low bits.
template <class D>
inline D PowLog2(D a) {
  using U = typename UnsignedLanes<MaskOf<D>>::type;
  constexpr int64_t kSqrtHalfBitsD = 0x3fe6a09e667f3bcdll;
  MaskOf<D> ix = WrapAdd(Bits(a), 0x3ff0000000000000ll - kSqrtHalfBitsD);
  D k = FromBits<D>((MaskOf<D>)((U)ix >> 52) | 0x4330000000000000ll) - (0x1p52 + 1023.0);
  D f = FromBits<D>(WrapAdd(ix & 0x000fffffffffffffll, kSqrtHalfBitsD)) - 1.0;
  D s = f / (2.0 + f);
  return Mla(s, Poly(s * s, kPowLog2Poly), k);
}
// 2^t, t clamped to [-200, 200] (beyond the float range either way): t = n + r.
template <class D>
inline D PowExp2(D t) {
  t = Select(t > 200.0, Splat<D>(200.0), t);
  t = Select(t < -200.0, Splat<D>(-200.0), t);
  MaskOf<D> low;
  D n = RoundToInt(t, low);
  return Poly(t - n, kPowExp2Poly) * FromBits<D>(WrapAdd(low, 1023) << 52);
}
// x^y where x is positive and finite and y finite: no special value to put in.
template <class D>
inline D PowCommon(D x, D y) { return PowExp2(y * PowLog2(x)); }

template <class D>
inline D Pow(D x, D y) {
  D ax = Abs(x);
  D lg = PowLog2(ax);
  lg = Select(ax == kInf, ax, lg);
  lg = Select(ax == 0.0, Splat<D>(-kInf), lg);
  D r = PowExp2(y * lg);
  // y's integer-ness and parity: float32 values of magnitude 2^24 and more are even integers.
  D ay = Abs(y);
  MaskOf<D> low;
  D yr = RoundToInt(Select(ay < 0x1p24, y, Splat<D>(0.0)), low);
  MaskOf<D> integer = (yr == y) | (ay >= 0x1p24);
  MaskOf<D> odd = ((low & 1) != 0) & (ay < 0x1p24);
  MaskOf<D> negative = SignBit(x) != 0;
  r = Select(negative & odd, -r, r);
  r = Select((x < 0.0) & (x != -kInf) & ~integer, Splat<D>(kNaN), r);
  // (-1)^(+-inf) = 1, and the NaN cases.
  r = Select((x == -1.0) & (ay == kInf), Splat<D>(1.0), r);
  r = Select((x != x) | (y != y), AddInOrder(x, y), r);
  return Select((y == 0.0) | (x == 1.0), Splat<D>(1.0), r);
}

// Float lanes: the common form when every x is positive and finite and every y finite (the same
// steps as the full form takes for such lanes), the full form otherwise.
template <class F>
inline F PowF(F x, F y) {
  if (AllF((x > 0.0f) & (x < __builtin_inff()) & (AbsF(y) < __builtin_inff())))
    return OnHalves(x, y, [](auto a, auto b) { return PowCommon(a, b); });
  return OnHalves(x, y, [](auto a, auto b) { return Pow(a, b); });
}

}  // namespace mathcore

// ---------------------------------------------------------------- float32 routines

// Routines evaluated in single precision: the scalar form runs the 4-lane code on lane 0.
#define FLARE_MATH_UNARY_F(name, core)                                                    \
  inline float name##f(float x) { return lanes::OnLane(x, [](auto v) { return core(v); }); } \
  inline f4 name##f4(f4 x) { return core(x); }

FLARE_MATH_UNARY_F(MathExp, mathcore::ExpF)
FLARE_MATH_UNARY_F(MathLog, mathcore::LogF)
FLARE_MATH_UNARY_F(MathLog2, mathcore::Log2F)
FLARE_MATH_UNARY_F(MathLog10, mathcore::Log10F)
FLARE_MATH_UNARY_F(MathSin, mathcore::SinF)
FLARE_MATH_UNARY_F(MathCos, mathcore::CosF)
FLARE_MATH_UNARY_F(MathTan, mathcore::TanF)
FLARE_MATH_UNARY_F(MathAsin, mathcore::AsinF)
FLARE_MATH_UNARY_F(MathAcos, mathcore::AcosF)
FLARE_MATH_UNARY_F(MathAtan, mathcore::AtanF)
FLARE_MATH_UNARY_F(MathTanh, mathcore::TanhF)
inline float MathAtan2f(float y, float x) {
  return _mm_cvtss_f32(mathcore::Atan2F(_mm_set1_ps(y), _mm_set1_ps(x)));
}
inline f4 MathAtan2f4(f4 y, f4 x) { return mathcore::Atan2F(y, x); }
inline float MathPowf(float x, float y) {
  return lanes::OnScalar(x, y, [](auto a, auto b) { return mathcore::Pow(a, b); });
}
inline f4 MathPowf4(f4 x, f4 y) { return mathcore::PowF(x, y); }

// e^x in the unfused order of evaluation in every variant (the x64_sse2 variant's MathExpf), for
// the jobs whose results must not depend on the variant.
inline float MathExpfUnfused(float x) {
  return lanes::OnLane(x, [](auto v) { return mathcore::ExpF<false>(v); });
}

// The 4-lane sine and cosine also go by these names.
inline f4 MathSin4(f4 x) { return MathSinf4(x); }
inline f4 MathCos4(f4 x) { return MathCosf4(x); }

#if FLARE_MATH_AVX2
inline f8 MathExpf8(f8 x) { return mathcore::ExpF(x); }
inline f8 MathLogf8(f8 x) { return mathcore::LogF(x); }
inline f8 MathLog2f8(f8 x) { return mathcore::Log2F(x); }
inline f8 MathLog10f8(f8 x) { return mathcore::Log10F(x); }
inline f8 MathSinf8(f8 x) { return mathcore::SinF(x); }
inline f8 MathCosf8(f8 x) { return mathcore::CosF(x); }
inline f8 MathTanf8(f8 x) { return mathcore::TanF(x); }
inline f8 MathAsinf8(f8 x) { return mathcore::AsinF(x); }
inline f8 MathAcosf8(f8 x) { return mathcore::AcosF(x); }
inline f8 MathAtanf8(f8 x) { return mathcore::AtanF(x); }
inline f8 MathTanhf8(f8 x) { return mathcore::TanhF(x); }
inline f8 MathAtan2f8(f8 y, f8 x) { return mathcore::Atan2F(y, x); }
inline f8 MathPowf8(f8 x, f8 y) { return mathcore::PowF(x, y); }
#endif
#undef FLARE_MATH_UNARY_F

// ---------------------------------------------------------------- float64 routines

inline double MathSinD(double x) { return mathcore::Sin(_mm_set1_pd(x))[0]; }
inline double MathCosD(double x) { return mathcore::Cos(_mm_set1_pd(x))[0]; }
inline double MathTanD(double x) { return mathcore::Tan(_mm_set1_pd(x))[0]; }
inline double MathLogD(double x) { return mathcore::Log(_mm_set1_pd(x))[0]; }
inline double MathLog2D(double x) { return mathcore::Log2(_mm_set1_pd(x))[0]; }
inline d2 MathSinD2(d2 x) { return mathcore::Sin(x); }
inline d2 MathCosD2(d2 x) { return mathcore::Cos(x); }
#if FLARE_MATH_AVX2
inline d4 MathSinD4(d4 x) { return mathcore::Sin(x); }
inline d4 MathCosD4(d4 x) { return mathcore::Cos(x); }
#endif

// ---------------------------------------------------------------- rounding

// Below 2^23 (2^52) a float (double) may have a fraction; the truncating conversion is exact there,
// and every result keeps the argument's sign, zeros included.
namespace mathcore {
inline float WithSignOf(float r, float x) {
  uint32_t s = __builtin_bit_cast(uint32_t, x) & 0x80000000u;
  return __builtin_bit_cast(float, (__builtin_bit_cast(uint32_t, r) & 0x7fffffffu) | s);
}
inline double WithSignOf(double r, double x) {
  uint64_t s = __builtin_bit_cast(uint64_t, x) & 0x8000000000000000ull;
  return __builtin_bit_cast(double, (__builtin_bit_cast(uint64_t, r) & 0x7fffffffffffffffull) | s);
}
inline bool HasFraction(float x) { return (__builtin_bit_cast(uint32_t, x) & 0x7fffffffu) < 0x4b000000u; }
inline bool HasFraction(double x) {
  return (__builtin_bit_cast(uint64_t, x) & 0x7fffffffffffffffull) < 0x4330000000000000ull;
}
}  // namespace mathcore

inline float MathTruncf(float x) {
  if (!mathcore::HasFraction(x)) return x;
  return mathcore::WithSignOf((float)(int32_t)x, x);
}
inline float MathFloorf(float x) {
  if (!mathcore::HasFraction(x)) return x;
  float t = (float)(int32_t)x;
  return mathcore::WithSignOf(t > x ? t - 1.0f : t, x);
}
inline float MathCeilf(float x) {
  if (!mathcore::HasFraction(x)) return x;
  float t = (float)(int32_t)x;
  return mathcore::WithSignOf(t < x ? t + 1.0f : t, x);
}
// Adding and removing 2^23 on the side of x's sign rounds in the current rounding mode.
inline float MathRintf(float x) {
  if (!mathcore::HasFraction(x)) return x;
  const float big = 0x1p23f;
  float r = x < 0.0f ? (x - big) + big : (x + big) - big;
  return mathcore::WithSignOf(r, x);
}
inline double MathTruncD(double x) {
  if (!mathcore::HasFraction(x)) return x;
  return mathcore::WithSignOf((double)(int64_t)x, x);
}
inline double MathFloorD(double x) {
  if (!mathcore::HasFraction(x)) return x;
  double t = (double)(int64_t)x;
  return mathcore::WithSignOf(t > x ? t - 1.0 : t, x);
}

}  // namespace flare::FLARE_VARIANT
