// Accuracy of the math routines: the largest error in ulps of every form (scalar, 4 lanes, 8 lanes,
// 2 and 4 double lanes) over dense sweeps, in both variants, against long double references (MPFR
// confirms those), with Debian's SLEEF measured on the same inputs for comparison; and the special
// values, which must match SLEEF's in kind (NaN, signed zero, infinity).
#include <gtest/gtest.h>
#include <mpfr.h>
#include <sleef.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "math_variants.h"

namespace {
using mathtest::Bits;
using mathtest::DoubleFromBits;
using mathtest::FloatFromBits;
using mathtest::Variant;

// Stands for a result of the wrong kind, such as a number where the reference is NaN. Being
// infinite it exceeds every finite bound, so one such input is enough to fail the EXPECT_LE on the
// worst error.
constexpr double kBad = std::numeric_limits<double>::infinity();


// Error of `got` in ulps of the format (24 or 53 bits) at the exact value `ref`. An infinity stands
// for the next power of two past the largest finite value.
double UlpError(long double got, long double ref, int bits, int minExp, int maxExp) {
  // The NaN tests come first because every later comparison with a NaN is false and would let it
  // through to the arithmetic.
  if (std::isnan(ref)) return std::isnan(got) ? 0 : kBad;
  if (std::isnan(got)) return kBad;
  // An infinite reference is a true pole such as log(0), and the result must be the same infinity,
  // sign included. An overflowing float result has a finite reference instead, since long double
  // reaches much further, and goes on to the clamp below.
  if (std::isinf(ref)) return got == ref ? 0 : kBad;
  long double top = std::ldexp(1.0L, maxExp);
  if (std::isinf(got)) got = std::copysign(top, got);
  long double a = std::fabs(ref);
  // Clamping both sides to 2^maxExp makes a correct overflow cost nothing: exp(89) is about
  // 4.5e38, above 2^128, so an infinite result and the reference both become 2^128 and the error
  // is 0. The largest finite float, 2^104 lower, would be charged half an ulp of 2^105.
  if (a >= top) a = top, ref = std::copysign(top, ref);
  int e = 0;
  if (a != 0) std::frexp(a, &e);
  // frexp returns a fraction in [0.5, 1), so 1.0 has e = 1 and a float ulp of 2^(1-24) = 2^-23.
  // The lower limit minExp keeps the unit at the fixed spacing of the subnormals, where precision
  // no longer shrinks with the value.
  long double ulp = std::ldexp(1.0L, std::max(e - bits, minExp));
  return double(std::fabs(got - ref) / ulp);
}
// 2^-149 is the smallest float subnormal and 2^128 the first power of two past the largest finite
// float. Widening `got` to long double is exact, so the measurement adds no rounding of the result
// itself.
double FloatUlps(float got, long double ref) { return UlpError(got, ref, 24, -149, 128); }
double DoubleUlps(double got, long double ref) { return UlpError(got, ref, 53, -1074, 1024); }

// ---------------------------------------------------------------- inputs

struct Inputs {
  // The two arrays always have equal length and are contiguous, because the lane forms load whole
  // groups from the same index of both. Routines of one argument leave y at 0.
  std::vector<float> x, y;
  void Add(float a, float b = 0) { x.push_back(a), y.push_back(b); }
};

// Every `stride`-th bit pattern from `first` to `last`, with sign bit or without.
void AddPatterns(Inputs& in, uint32_t first, uint32_t last, uint32_t stride, bool bothSigns) {
  // Positive floats are ordered like their bit patterns, so an even stride gives every binade
  // about the same number of samples: 2^23 / 2039 is roughly 4114. The counter has 64 bits so that
  // adding the stride cannot wrap round before it passes `last`.
  for (uint64_t b = first; b <= last; b += stride) {
    in.Add(FloatFromBits(uint32_t(b)));
    if (bothSigns) in.Add(FloatFromBits(uint32_t(b) | 0x80000000u));
  }
}
// Both ends are included, which is why the divisor is count - 1 and count must be at least 2. The
// position is worked out in double and rounded to float once.
void AddUniform(Inputs& in, float lo, float hi, int count) {
  for (int i = 0; i < count; ++i) in.Add(float(lo + (double(hi) - lo) * i / (count - 1)));
}

// The next pattern, 0x7f800000, is infinity, so sweeps ending here contain neither infinities nor
// NaNs.
constexpr uint32_t kMaxFinite = 0x7f7fffff;

// ---------------------------------------------------------------- float routines

struct FloatCase {
  const char* name;
  double bound;  // the routine's accuracy class in ulps
  // Exactly one of ref1 and ref2 is set in each table row, with the SLEEF pointer of the same
  // number. Measure looks at ref1 alone to choose between the one-argument and two-argument calls,
  // so a row that mixes them would call a null pointer.
  long double (*ref1)(long double);
  long double (*ref2)(long double, long double);
  decltype(&Sleef_expf_u10) sleef1;
  decltype(&Sleef_powf_u10) sleef2;
  void (*inputs)(Inputs&);
};

// These wrappers pick the long double overloads and give the tables plain functions to point to.
// With x87 long double the reference has 40 significand bits more than a float, so its own error
// hardly shows in the float figures.
long double RefExp(long double x) { return std::exp(x); }
long double RefLog(long double x) { return std::log(x); }
long double RefLog2(long double x) { return std::log2(x); }
long double RefLog10(long double x) { return std::log10(x); }
long double RefSin(long double x) { return std::sin(x); }
long double RefCos(long double x) { return std::cos(x); }
long double RefTan(long double x) { return std::tan(x); }
long double RefAsin(long double x) { return std::asin(x); }
long double RefAcos(long double x) { return std::acos(x); }
long double RefAtan(long double x) { return std::atan(x); }
long double RefTanh(long double x) { return std::tanh(x); }
// The ordinate comes first, as in std::atan2, so for this routine Inputs::x holds y and Inputs::y
// holds x.
long double RefAtan2(long double y, long double x) { return std::atan2(y, x); }
long double RefPow(long double x, long double y) { return std::pow(x, y); }

void ExpInputs(Inputs& in) {
  // The range runs past both ends of the finite results: e^-104 is about 2^-150.04, which rounds
  // to zero, and e^89 is above 2^128. Between them lie the subnormal results as well.
  AddUniform(in, -104.0f, 89.0f, 200001);
  AddPatterns(in, 0x00000001, 0x3f000000, 4001, true);  // tiny arguments
}
void LogInputs(Inputs& in) {
  // Positive patterns only, subnormals included, since the logarithm of a negative number is NaN
  // and has no error to measure.
  AddPatterns(in, 0x00000001, kMaxFinite, 2039, false);
  // Near 1 the logarithm approaches 0 and its ulp shrinks with it, so an absolute error that is
  // harmless elsewhere becomes many ulps here.
  AddUniform(in, 0.99f, 1.01f, 100001);
}
void TrigInputs(Inputs& in) {
  AddUniform(in, -100.0f, 100.0f, 200001);
  AddPatterns(in, 0x00000001, kMaxFinite, 8191, true);  // every magnitude, up to the largest float
  // The first two are the floats nearest pi/2 and pi, and the last is that same float pi scaled by
  // 2^22. At 1.5707963f the cosine is only about -4.4e-8, so it consists of what the argument
  // reduction leaves over.
  in.Add(1.5707963f), in.Add(3.14159274f), in.Add(1.0e38f), in.Add(105414350.0f), in.Add(0x1.921fb6p23f);
}
// 0x3f800000 is 1.0, the limit of the domain of asin and acos; beyond it both are NaN.
void UnitInputs(Inputs& in) { AddPatterns(in, 0x00000001, 0x3f800000, 2039, true); }
void AtanInputs(Inputs& in) { AddPatterns(in, 0x00000001, kMaxFinite, 4093, true); }
void TanhInputs(Inputs& in) {
  // From about 9 on, tanh rounds to 1 in float, so the range covers the curve and the start of the
  // flat part on each side.
  AddUniform(in, -12.0f, 12.0f, 200001);
  AddPatterns(in, 0x00000001, 0x42000000, 2801, true);
}
void Atan2Inputs(Inputs& in) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> bits(0, kMaxFinite);
  for (int i = 0; i < 300000; ++i) {
    // Random bit patterns give x and y independent exponents, so many quotients are huge or tiny
    // and would overflow or vanish if formed in float. The uniform pairs further down supply the
    // moderate quotients that are rare here.
    float y = FloatFromBits(bits(rng) | (rng() & 0x80000000u)), x = FloatFromBits(bits(rng) | (rng() & 0x80000000u));
    in.Add(y, x);
  }
  std::uniform_real_distribution<float> unit(-4.0f, 4.0f);
  for (int i = 0; i < 300000; ++i) in.Add(unit(rng), unit(rng));
}
void PowInputs(Inputs& in) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> base(0.0f, 100.0f), expo(-30.0f, 30.0f), near1(0.999f, 1.001f),
      bigExpo(-60000.0f, 60000.0f);
  // Many of these powers overflow or underflow, 100^30 being 1e60, so the clamp in UlpError is
  // used as well as the ordinary range.
  for (int i = 0; i < 300000; ++i) in.Add(base(rng), expo(rng));
  // The exponent multiplies any error in the logarithm of the base. 1.001^60000 is about e^59.97,
  // or 1e26, so the result is still finite while the logarithm is magnified up to 60000 times.
  for (int i = 0; i < 100000; ++i) in.Add(near1(rng), bigExpo(rng));
  // Truncating the exponent to an int keeps the power real; its parity decides the sign of the
  // result.
  for (int i = 0; i < 100000; ++i) in.Add(-base(rng), float(int(expo(rng))));  // negative base, integer power
  // 0x00ffffff lies just below 2^-125, so these bases are the subnormals and the first binade of
  // normal floats.
  std::uniform_int_distribution<uint32_t> tiny(1, 0x00ffffff);
  for (int i = 0; i < 50000; ++i) in.Add(FloatFromBits(tiny(rng)), std::uniform_real_distribution<float>(-1.5f, 1.5f)(rng));
}

// The name is the key for FindFloat and for the MPFR test, which takes its inputs from this table.
// Each bound equals the class of the SLEEF function beside it: 1.0 for u10 and 3.5 for u35.
const FloatCase kFloatCases[] = {
    {"MathExp", 1.0, RefExp, nullptr, Sleef_expf_u10, nullptr, ExpInputs},
    {"MathLog", 3.5, RefLog, nullptr, Sleef_logf_u35, nullptr, LogInputs},
    {"MathLog2", 3.5, RefLog2, nullptr, Sleef_log2f_u35, nullptr, LogInputs},
    {"MathLog10", 1.0, RefLog10, nullptr, Sleef_log10f_u10, nullptr, LogInputs},
    {"MathSin", 3.5, RefSin, nullptr, Sleef_sinf_u35, nullptr, TrigInputs},
    {"MathCos", 3.5, RefCos, nullptr, Sleef_cosf_u35, nullptr, TrigInputs},
    {"MathTan", 3.5, RefTan, nullptr, Sleef_tanf_u35, nullptr, TrigInputs},
    {"MathAsin", 3.5, RefAsin, nullptr, Sleef_asinf_u35, nullptr, UnitInputs},
    {"MathAcos", 3.5, RefAcos, nullptr, Sleef_acosf_u35, nullptr, UnitInputs},
    {"MathAtan", 3.5, RefAtan, nullptr, Sleef_atanf_u35, nullptr, AtanInputs},
    {"MathTanh", 3.5, RefTanh, nullptr, Sleef_tanhf_u35, nullptr, TanhInputs},
    {"MathAtan2", 3.5, nullptr, RefAtan2, nullptr, Sleef_atan2f_u35, Atan2Inputs},
    {"MathPow", 1.0, nullptr, RefPow, nullptr, Sleef_powf_u10, PowInputs},
};

struct Worst {
  double ulps = 0;
  float x = 0, y = 0;
  // The comparison is strict, so the earliest input with the largest error is kept, and an exact
  // result leaves x and y at 0.
  void Take(double e, float a, float b) {
    if (e > ulps || (e == kBad && ulps != kBad)) ulps = e, x = a, y = b;
  }
};

// The largest error of each form of one routine in one variant, over the given inputs.
struct FloatFigures {
  // A form the variant lacks keeps the error 0 and so passes the bound check; the printed table
  // shows a dash for it.
  Worst scalar, lanes4, lanes8, sleef;
};

FloatFigures Measure(const Variant& v, const FloatCase& c, const Inputs& in) {
  const mathtest::FloatRoutine* r = mathtest::FindFloat(v, c.name);
  FloatFigures fig;
  // Rounding down to a multiple of 8 keeps both lane loops inside the arrays: 200001 inputs become
  // 200000. Up to seven inputs at the end of the list are dropped, for the scalar form too.
  size_t n = in.x.size() & ~size_t(7);
  std::vector<float> out4(n), out8(n);
  for (size_t i = 0; i < n; i += 4) r->lanes4(&in.x[i], &in.y[i], &out4[i]);
  if (r->lanes8)
    for (size_t i = 0; i < n; i += 8) r->lanes8(&in.x[i], &in.y[i], &out8[i]);
  for (size_t i = 0; i < n; ++i) {
    float x = in.x[i], y = in.y[i];
    long double ref = c.ref1 ? c.ref1(x) : c.ref2(x, y);
    float s = c.ref1 ? r->scalar1(x) : r->scalar2(x, y);
    fig.scalar.Take(FloatUlps(s, ref), x, y);
    fig.lanes4.Take(FloatUlps(out4[i], ref), x, y);
    if (r->lanes8) fig.lanes8.Take(FloatUlps(out8[i], ref), x, y);
    fig.sleef.Take(FloatUlps(c.ref1 ? c.sleef1(x) : c.sleef2(x, y), ref), x, y);
  }
  return fig;
}


// Test names show the routine, not the bytes of the case.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.name; }

class FloatAccuracy : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatAccuracy, EveryFormWithinItsClass) {
  const FloatCase& c = GetParam();
  Inputs in;
  c.inputs(in);
  for (const Variant* v : mathtest::RunnableVariants()) {
    FloatFigures f = Measure(*v, c, in);
    // Six decimals cut to five characters leave three, so 0.512345 prints as 0.512, in line with
    // the %.3f columns.
    auto r8 = [&](double u) { return mathtest::FindFloat(*v, c.name)->lanes8 ? std::to_string(u).substr(0, 5) : std::string("-"); };
    std::printf("%-10s %-8s scalar %.3f  4-lane %.3f  8-lane %s ulp   (SLEEF scalar %.3f)\n", c.name, v->name,
                f.scalar.ulps, f.lanes4.ulps, r8(f.lanes8.ulps).c_str(), f.sleef.ulps);
    // SLEEF's own error is printed for comparison but not held to the bound.
    for (const Worst* w : {&f.scalar, &f.lanes4, &f.lanes8})
      EXPECT_LE(w->ulps, c.bound) << c.name << " " << v->name << " at x=" << std::hexfloat << w->x << " y=" << w->y;
  }
}

// The generator makes the routine's name the last part of the test name, so names in the table
// must be unique and contain only characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(Routines, FloatAccuracy, testing::ValuesIn(kFloatCases),
                         [](const testing::TestParamInfo<FloatCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- float64 routines

struct DoubleCase {
  const char* name;
  double bound;
  long double (*ref)(long double);
  decltype(&Sleef_sin_u35) sleef;
  // Chooses the input set in DoubleInputs: signed values of all sizes for the trigonometric
  // routines, positive ones for the logarithms.
  bool trig;
};

const DoubleCase kDoubleCases[] = {
    {"MathSinD", 3.5, RefSin, Sleef_sin_u35, true},   {"MathCosD", 3.5, RefCos, Sleef_cos_u35, true},
    {"MathTanD", 3.5, RefTan, Sleef_tan_u35, true},   {"MathLogD", 3.5, RefLog, Sleef_log_u35, false},
    {"MathLog2D", 1.0, RefLog2, Sleef_log2_u10, false},
};

std::vector<double> DoubleInputs(bool trig) {
  std::vector<double> x;
  std::mt19937_64 rng(3);
  if (trig) {
    for (int i = 0; i < 200000; ++i) x.push_back(-10.0 + 20.0 * i / 199999.0);
    for (int i = 0; i < 100000; ++i) x.push_back(std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
    // Every magnitude up to the largest double, both signs.
    for (int i = 0; i < 200000; ++i) x.push_back(DoubleFromBits(rng() & 0xffefffffffffffffull));
    // Arguments very close to multiples of pi/2, the hard cases of the reduction.
    x.push_back(DoubleFromBits(0x7fe0000000000000ull));
    x.push_back(6381956970095103.0 * 0x1p797);
    x.push_back(5060771200744427.0 * 0x1p-22);
    x.push_back(1.5707963267948966), x.push_back(3.141592653589793), x.push_back(1e22);
  } else {
    // The mask clears the sign and the lowest exponent bit. The exponent field can then never be
    // all ones, which rules out infinities and NaNs without a rejection loop.
    for (int i = 0; i < 200000; ++i) x.push_back(DoubleFromBits(rng() & 0x7fefffffffffffffull));
    for (int i = 0; i < 200000; ++i) x.push_back(std::uniform_real_distribution<double>(0.9, 1.1)(rng));
    for (int i = 0; i < 20000; ++i) x.push_back(DoubleFromBits(rng() & 0x000fffffffffffffull));  // subnormal
  }
  while (x.size() % 4) x.push_back(1.0);
  // The padding makes the length a multiple of 4, so the lane loops read whole groups and no input
  // is lost: the 500006 trigonometric inputs get two extra values of 1.0.
  return x;
}

// gtest finds this overload through the namespace of its argument, so it has to stay in the same
// namespace as DoubleCase.
void PrintTo(const DoubleCase& c, std::ostream* os) { *os << c.name; }

class DoubleAccuracy : public testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleAccuracy, EveryFormWithinItsClass) {
  const DoubleCase& c = GetParam();
  std::vector<double> x = DoubleInputs(c.trig);
  for (const Variant* v : mathtest::RunnableVariants()) {
    const mathtest::DoubleRoutine* r = mathtest::FindDouble(*v, c.name);
    std::vector<double> out2(x.size()), out4(x.size());
    if (r->lanes2)
      for (size_t i = 0; i < x.size(); i += 2) r->lanes2(&x[i], &out2[i]);
    if (r->lanes4)
      for (size_t i = 0; i < x.size(); i += 4) r->lanes4(&x[i], &out4[i]);
    // Index 0 is the scalar form, 1 the 2-lane form and 2 the 4-lane form, in `e` and `at` as
    // well. The failure message prints this index.
    double worst[3] = {}, sleef = 0;
    double at[3] = {};
    for (size_t i = 0; i < x.size(); ++i) {
      long double ref = c.ref(x[i]);
      // Both lane forms are optional here, and an absent one counts as error 0.
      double e[3] = {DoubleUlps(r->scalar(x[i]), ref), r->lanes2 ? DoubleUlps(out2[i], ref) : 0,
                     r->lanes4 ? DoubleUlps(out4[i], ref) : 0};
      for (int k = 0; k < 3; ++k)
        if (e[k] > worst[k]) worst[k] = e[k], at[k] = x[i];
      sleef = std::max(sleef, DoubleUlps(c.sleef(x[i]), ref));
    }
    auto figure = [](bool exists, double u) { return exists ? std::to_string(u).substr(0, 5) : std::string("-"); };
    std::printf("%-10s %-8s scalar %.3f  2-lane %s  4-lane %s ulp   (SLEEF scalar %.3f)\n", c.name, v->name, worst[0],
                figure(r->lanes2, worst[1]).c_str(), figure(r->lanes4, worst[2]).c_str(), sleef);
    for (int k = 0; k < 3; ++k)
      EXPECT_LE(worst[k], c.bound) << c.name << " " << v->name << " form " << k << " at " << std::hexfloat << at[k];
  }
}

INSTANTIATE_TEST_SUITE_P(Routines, DoubleAccuracy, testing::ValuesIn(kDoubleCases),
                         [](const testing::TestParamInfo<DoubleCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- MPFR confirms the references

using MpfrFn = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);
struct MpfrCase {
  const char* name;
  MpfrFn fn;
  long double (*ref)(long double);
  bool isDouble;
};

// On a sample of each sweep, the long double reference agrees with MPFR to a small fraction of an
// ulp, and the routine stays within its class against MPFR too.
TEST(MathReference, LongDoubleAgreesWithMpfr) {
  // MathPow and MathAtan2 are absent because MpfrFn takes a single operand.
  const MpfrCase cases[] = {
      {"MathExp", mpfr_exp, RefExp, false},   {"MathLog", mpfr_log, RefLog, false},
      {"MathLog2", mpfr_log2, RefLog2, false}, {"MathLog10", mpfr_log10, RefLog10, false},
      {"MathSin", mpfr_sin, RefSin, false},   {"MathCos", mpfr_cos, RefCos, false},
      {"MathTan", mpfr_tan, RefTan, false},   {"MathAsin", mpfr_asin, RefAsin, false},
      {"MathAcos", mpfr_acos, RefAcos, false}, {"MathAtan", mpfr_atan, RefAtan, false},
      {"MathTanh", mpfr_tanh, RefTanh, false}, {"MathSinD", mpfr_sin, RefSin, true},
      {"MathCosD", mpfr_cos, RefCos, true},   {"MathTanD", mpfr_tan, RefTan, true},
      {"MathLogD", mpfr_log, RefLog, true},   {"MathLog2D", mpfr_log2, RefLog2, true},
  };
  mpfr_t in, out;
  // 64 bits hold any float or double exactly, so loading the argument adds no error. The 200-bit
  // result is rounded to long double only after the function has been evaluated.
  mpfr_init2(in, 64);
  mpfr_init2(out, 200);
  const Variant& v = mathtest::Sse2Variant();
  for (const MpfrCase& c : cases) {
    std::vector<double> xs;
    if (c.isDouble) {
      std::string n = c.name;
      // The input set follows from the name: anything without "Log" in it is treated as
      // trigonometric.
      xs = DoubleInputs(n.find("Log") == std::string::npos);
    } else {
      Inputs inputs;
      for (const FloatCase& f : kFloatCases)
        if (std::strcmp(f.name, c.name) == 0) f.inputs(inputs);
      // Widening float to double is exact, so the later cast back to float returns the very input
      // the sweep used.
      xs.assign(inputs.x.begin(), inputs.x.end());
    }
    double oursWorst = 0;
    // Taking every 211th input keeps the slow MPFR evaluation affordable; the 500008 trigonometric
    // inputs give 2370 samples.
    for (size_t i = 0; i < xs.size(); i += 211) {
      mpfr_set_d(in, xs[i], MPFR_RNDN);
      c.fn(out, in, MPFR_RNDN);
      long double exact = mpfr_get_ld(out, MPFR_RNDN);
      long double ld = c.ref(xs[i]);
      double ours;
      if (c.isDouble) {
        ours = mathtest::FindDouble(v, c.name)->scalar(xs[i]);
        oursWorst = std::max(oursWorst, DoubleUlps(ours, exact));
      } else {
        ours = mathtest::FindFloat(v, c.name)->scalar1(float(xs[i]));
        oursWorst = std::max(oursWorst, FloatUlps(float(ours), exact));
      }
      // The long double value itself must sit within a tiny part of an ulp of the exact one.
      long double scale = c.isDouble ? std::ldexp(1.0L, -60) : std::ldexp(1.0L, -40);
      // An ulp is more than 2^-24 of a float value and 2^-53 of a double, so the tolerance is
      // below 2^-16 and 2^-7 of an ulp respectively. The added 2^-1100 is far under the smallest
      // double subnormal and keeps the allowance above zero when the exact value is 0.
      ASSERT_LE(std::fabs(ld - exact), std::fabs(exact) * scale + std::ldexp(1.0L, -1100)) << c.name << " " << xs[i];
    }
    std::printf("%-10s against MPFR: %.3f ulp\n", c.name, oursWorst);
    // These bounds repeat those in kFloatCases and kDoubleCases, so a routine that changes class
    // has to be changed here too.
    EXPECT_LE(oursWorst, std::string(c.name) == "MathExp" || std::string(c.name) == "MathLog10" ||
                                 std::string(c.name) == "MathLog2D"
                             ? 1.0
                             : 3.5)
        << c.name;
  }
  mpfr_clear(in);
  mpfr_clear(out);
}

}  // namespace
