// The element-wise jobs that apply one transcendental or root function to a float32 array.
#include "job_kernels/tensor/unary/UnaryLanes.h"

namespace flare::FLARE_VARIANT {
using namespace unary;

namespace {
// One routine per lane type, for the jobs that are a single routine call.
#define FLARE_ROUTINE(Name, R)                  \
  inline float Name(float x) { return R##f(x); } \
  inline f4 Name(f4 x) { return R##f4(x); }
#if FLARE_MATH_AVX2
#define FLARE_ROUTINE8(Name, R) \
  inline f8 Name(f8 x) { return R##f8(x); }
#else
#define FLARE_ROUTINE8(Name, R)
#endif
#define FLARE_ROUTINES(Name, R) FLARE_ROUTINE(Name, R) FLARE_ROUTINE8(Name, R)
FLARE_ROUTINES(Log2, MathLog2)
FLARE_ROUTINES(Log10, MathLog10)
FLARE_ROUTINES(Sin, MathSin)
FLARE_ROUTINES(Cos, MathCos)
FLARE_ROUTINES(Tan, MathTan)
FLARE_ROUTINES(Asin, MathAsin)
FLARE_ROUTINES(Acos, MathAcos)
FLARE_ROUTINES(Atan, MathAtan)
#undef FLARE_ROUTINES
#undef FLARE_ROUTINE
#undef FLARE_ROUTINE8

constexpr float kLn2 = 0.693147182f;
// Above this magnitude x*x overflows or swamps the 1: log|x| + ln 2 is then the exact answer.
constexpr float kHugeArgument = 1.0e19f;
}  // namespace

FLARE_FLOAT_JOB(ExpJob, Eight, return Exp(x);)
FLARE_FLOAT_JOB(LogJob, Eight, return Log(x);)
FLARE_FLOAT_JOB(Log2Job, Eight, return Log2(x);)
FLARE_FLOAT_JOB(Log10Job, Four, return Log10(x);)
FLARE_FLOAT_JOB(SinJob, Eight, return Sin(x);)
FLARE_FLOAT_JOB(CosJob, Eight, return Cos(x);)
FLARE_FLOAT_JOB(TanJob, Eight, return Tan(x);)
FLARE_FLOAT_JOB(AsinJob, Eight, return Asin(x);)
FLARE_FLOAT_JOB(AcosJob, Eight, return Acos(x);)
FLARE_FLOAT_JOB(AtanJob, Eight, return Atan(x);)
FLARE_FLOAT_JOB(SqrtJob, Eight, return Sqrt(x);)
FLARE_FLOAT_JOB(RsqrtJob, Four, return 1.0f / Sqrt(x);)
FLARE_FLOAT_JOB(ReciprocalJob, Four, return 1.0f / x;)

FLARE_FLOAT_JOB(Expm1Job, Four, {
  V series = ((((((x * 0.0013888889f + 0.008333333f) * x + 0.041666668f) * x + 0.16666667f) * x + 0.5f) * x + 1.0f) * x);
  return Sel(AbsOf(x) < 9.99999975e-06f, series, Exp(x) - 1.0f);
})

FLARE_FLOAT_JOB(Log1pJob, Four, {
  V series = ((((((x * -0.16666667f + 0.2f) * x - 0.25f) * x + 0.33333334f) * x - 0.5f) * x + 1.0f) * x);
  V y = Sel(AbsOf(x) < 9.99999975e-05f, series, Log(x + 1.0f));
  return Sel(x <= -1.0f, SplatBits<V>(0xffc00000u), y);
})

// e^x and e^-x both come from the 4-lane exponential, for single elements too (the pair in two lanes).
namespace {
inline void ExpPair(float x, float& ex, float& enx) {
  f4 e = MathExpf4(_mm_setr_ps(x, -x, 0.0f, 0.0f));
  ex = _mm_cvtss_f32(e);
  enx = _mm_cvtss_f32(_mm_shuffle_ps(e, e, 1));
}
template <class V>
inline void ExpPair(V x, V& ex, V& enx) {
  ex = Exp(x);
  enx = Exp(NegOf(x));
}
}  // namespace

FLARE_FLOAT_JOB(SinhJob, Four, {
  V ex, enx;
  ExpPair(x, ex, enx);
  return (ex - enx) * 0.5f;
})
// Both terms are NaN for a NaN x: the sum keeps the first one's, whichever order the compiler picks.
FLARE_FLOAT_JOB(CoshJob, Four, {
  V ex, enx;
  ExpPair(x, ex, enx);
  return AddInOrder(enx, ex) * 0.5f;
})

// A NaN input passes the clamp as 16 and gives 1.
FLARE_FLOAT_JOB(TanhJob, Four, return Tanh(MaxOf(MinOf(x, Splat<V>(16.0f)), Splat<V>(-16.0f)));)

// log(sqrt(x*x + 1) + x) from |x| with the sign restored, so that large negative arguments keep their
// digits; log|x| + ln 2 once x*x would overflow.
FLARE_FLOAT_JOB(AsinhJob, Four, {
  V a = AbsOf(x);
  V y = Sel(a > kHugeArgument, Log(a) + kLn2, Log(Sqrt(a * a + 1.0f) + a));
  return FromBits<V>(Bits(y) | (Bits(x) & (int32_t)0x80000000));
})

// log(sqrt(x*x - 1) + x), and log x + ln 2 once x*x would overflow. Acosh has no real value below 1:
// the formula's NaN there, also where large negative arguments would cancel to -infinity or
// overflow to +infinity.
FLARE_FLOAT_JOB(AcoshJob, Four, {
  V y = Sel(x > kHugeArgument, Log(x) + kLn2, Log(Sqrt(x * x - 1.0f) + x));
  return Sel(x < 1.0f, SplatBits<V>(0xffc00000u), y);
})

FLARE_FLOAT_JOB(AtanhJob, Four, return Log((x + 1.0f) / (1.0f - x)) * 0.5f;)
FLARE_FLOAT_JOB(ErfJob, Four, return ErfApprox(x);)

}  // namespace flare::FLARE_VARIANT
