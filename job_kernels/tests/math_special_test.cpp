// Special values of the math routines: NaN, signed zeros, infinities, the edges of the exponent
// range and the domain limits. Every form in both variants must give what Debian's SLEEF gives
// wherever SLEEF's answer is a NaN, a zero or an infinity, and elsewhere stay within the class.
#include <gtest/gtest.h>
#include <sleef.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "math_variants.h"

namespace {
using mathtest::Bits;
using mathtest::DoubleFromBits;
using mathtest::FloatFromBits;
using mathtest::Variant;

const float kInfF = std::numeric_limits<float>::infinity();
const float kNaNF = std::numeric_limits<float>::quiet_NaN();
const float kMaxF = std::numeric_limits<float>::max();
// The smallest subnormal, 2^-149, whereas kMinNormalF below is 2^-126. Together they show whether
// a routine flushes subnormals or mishandles the step between the two ranges.
const float kTinyF = std::numeric_limits<float>::denorm_min();
const float kMinNormalF = std::numeric_limits<float>::min();



// Each form of a float routine on one input pair: scalar, lane 0..3 of the 4-lane form, lane 0..7
// of the 8-lane form (the input is placed in every lane).
std::vector<float> AllForms(const mathtest::FloatRoutine& r, float x, float y) {
  std::vector<float> out;
  // The arity decides which scalar pointer is called. The lane forms have one signature for both
  // kinds, so y is passed to them even when the routine takes one argument.
  out.push_back(r.arity == 1 ? r.scalar1(x) : r.scalar2(x, y));
  float xs[8], ys[8], o[8];
  for (int i = 0; i < 8; ++i) xs[i] = x, ys[i] = y;
  r.lanes4(xs, ys, o);
  // The lanes are copied out before the 8-lane call writes over the same buffer. The list ends
  // with 5 results, or 13 when the variant has an 8-lane form.
  out.insert(out.end(), o, o + 4);
  if (r.lanes8) {
    r.lanes8(xs, ys, o);
    out.insert(out.end(), o, o + 8);
  }
  return out;
}

// Kind-for-kind agreement: NaN with NaN, zeros and infinities bit for bit, finite values within a
// few ulps of SLEEF (both are within their class of the exact value).
void ExpectSameKind(float ours, float sleef, const std::string& what) {
  if (std::isnan(sleef)) {
    EXPECT_TRUE(std::isnan(ours)) << what << " gave " << ours;
  } else if (sleef == 0 || std::isinf(sleef)) {
    // Comparing bits tells -0 from +0, which a floating-point comparison treats as equal.
    EXPECT_EQ(Bits(ours), Bits(sleef)) << what << " gave " << ours << ", SLEEF " << sleef;
  } else {
    EXPECT_FALSE(std::isnan(ours) || std::isinf(ours) || ours == 0) << what << " gave " << ours;
    // The relative part is 4 ulps at the bottom of a binade and nearly 8 at the top: at 1.0 it is
    // 8 * 2^-24 = 2^-21, against an ulp of 2^-23. The second part allows 8 subnormal steps, where
    // the relative part falls below one step. Working in double keeps these tiny products from
    // vanishing.
    EXPECT_LE(std::fabs(double(ours) - sleef), 8 * std::fabs(double(sleef)) * 0x1p-24 + 8 * 0x1p-149)
        << what << " gave " << ours << ", SLEEF " << sleef;
  }
}

// Several values sit in pairs around a limit. exp(88.72283f) is still finite while exp(88.7229f)
// overflows, because ln(2^128) is about 88.722839; exp(-103.9f) rounds to the smallest subnormal
// and exp(-104.0f) to zero. 0.99999994f and 1.0000001f are the neighbours of 1, just inside and
// just outside the domain of asin and acos.
const float kUnarySpecials[] = {0.0f,     -0.0f,     kInfF,        -kInfF,       kNaNF,       -kNaNF,     1.0f,
                                -1.0f,    kTinyF,    -kTinyF,      kMaxF,        -kMaxF,      kMinNormalF, -kMinNormalF,
                                0.5f,     -0.5f,     2.0f,         -2.0f,        89.0f,       88.72283f,  88.7229f,
                                -104.0f,  -104.01f,  -103.9f,      -87.0f,       1.5707964f,  -1.5707964f, 3.1415927f,
                                1e-30f,   -1e-30f,   16.0f,        -16.0f,       20.0f,       -20.0f,      9.5f,
                                1.0000001f, 0.99999994f, -0.99999994f, 1e10f,  -1e10f,      1e38f,      0x1p-60f};

TEST(MathSpecialValues, UnaryRoutinesMatchSleefKindForKind) {
  struct Ref {
    const char* name;
    decltype(&Sleef_expf_u10) sleef;
  };
  // Each routine is paired with the SLEEF function of its own accuracy class and gets the whole
  // list, values outside its domain included, so the NaN results are compared too.
  const Ref refs[] = {{"MathExp", Sleef_expf_u10},     {"MathLog", Sleef_logf_u35},   {"MathLog2", Sleef_log2f_u35},
                      {"MathLog10", Sleef_log10f_u10}, {"MathSin", Sleef_sinf_u35},   {"MathCos", Sleef_cosf_u35},
                      {"MathTan", Sleef_tanf_u35},     {"MathAsin", Sleef_asinf_u35}, {"MathAcos", Sleef_acosf_u35},
                      {"MathAtan", Sleef_atanf_u35},   {"MathTanh", Sleef_tanhf_u35}};
  for (const Variant* v : mathtest::RunnableVariants())
    for (const Ref& ref : refs)
      for (float x : kUnarySpecials)
        for (float got : AllForms(*mathtest::FindFloat(*v, ref.name), x, 0))
          ExpectSameKind(got, ref.sleef(x), std::string(ref.name) + " " + v->name + " (" + std::to_string(x) + ")");
}

// The large whole numbers test how MathPow finds the parity of an exponent. 16777215 is the
// largest odd integer a float can hold, so -1 raised to it is -1, while 2^24 and its neighbour
// 16777218 are even and give 1. The exponents 3.5 and -3.5 make a negative finite base give NaN.
const float kBinarySpecials[] = {0.0f, -0.0f, kInfF, -kInfF, kNaNF, 1.0f,   -1.0f,   0.5f,  -0.5f, 2.0f,
                                 -2.0f, 3.0f, -3.0f, kMaxF, -kMaxF, kTinyF, -kTinyF, 1e30f, -1e30f, 0x1p24f,
                                 0x1.000002p24f, 3.5f, -3.5f, 16777215.0f};

TEST(MathSpecialValues, BinaryRoutinesMatchSleefKindForKind) {
  for (const Variant* v : mathtest::RunnableVariants())
    for (float x : kBinarySpecials)
      for (float y : kBinarySpecials) {
        // std::to_string prints six decimals, so kTinyF appears as 0.000000 in a failure message
        // and looks like a true zero.
        std::string at = " " + std::string(v->name) + " (" + std::to_string(x) + ", " + std::to_string(y) + ")";
        for (float got : AllForms(*mathtest::FindFloat(*v, "MathPow"), x, y))
          ExpectSameKind(got, Sleef_powf_u10(x, y), "MathPow" + at);
        // For MathAtan2 the outer value is the ordinate, passed first to both libraries. The loops
        // visit every ordered pair, so swapped operands would show up.
        for (float got : AllForms(*mathtest::FindFloat(*v, "MathAtan2"), x, y))
          ExpectSameKind(got, Sleef_atan2f_u35(x, y), "MathAtan2" + at);
      }
}

// The values that the jobs and their callers rely on, spelled out.
TEST(MathSpecialValues, StatedResults) {
  struct Case {
    const char* routine;
    float x, y;
    float expected;
  };
  // The float nearest pi/2, which is what atan must return at infinity; 3.14159274f in the table
  // is likewise the float nearest pi.
  const float pio2 = 1.57079637f;
  // These are fixed results, checked without SLEEF and bit for bit. Even ordinary values such as
  // log2(8) = 3 and log10(1000) = 3 must therefore be exact, although the accuracy class alone
  // would allow an error. Rows for one-argument routines carry a y of 0 that has no effect.
  const Case cases[] = {
      {"MathExp", 89.0f, 0, kInfF},        {"MathExp", 100.0f, 0, kInfF},     {"MathExp", -104.01f, 0, 0.0f},
      {"MathExp", -kInfF, 0, 0.0f},        {"MathExp", 0.0f, 0, 1.0f},         {"MathLog", 0.0f, 0, -kInfF},
      {"MathLog", -0.0f, 0, -kInfF},       {"MathLog", kInfF, 0, kInfF},       {"MathLog2", 8.0f, 0, 3.0f},
      {"MathLog2", -0.0f, 0, -kInfF},      {"MathLog10", 1000.0f, 0, 3.0f},    {"MathLog10", 0.0f, 0, -kInfF},
      {"MathAcos", 1.0f, 0, 0.0f},         {"MathAtan", kInfF, 0, pio2},       {"MathAtan", -kInfF, 0, -pio2},
      {"MathTanh", 20.0f, 0, 1.0f},        {"MathTanh", -20.0f, 0, -1.0f},     {"MathTanh", -0.0f, 0, -0.0f},
      {"MathSin", -0.0f, 0, -0.0f},        {"MathTan", -0.0f, 0, -0.0f},       {"MathCos", -0.0f, 0, 1.0f},
      {"MathPow", kNaNF, 0.0f, 1.0f},      {"MathPow", 1.0f, kNaNF, 1.0f},     {"MathPow", -2.0f, 3.0f, -8.0f},
      {"MathPow", -2.0f, 2.0f, 4.0f},      {"MathPow", -0.0f, -3.0f, -kInfF},  {"MathPow", -0.0f, 3.0f, -0.0f},
      {"MathPow", 0.0f, -2.0f, kInfF},     {"MathPow", -kInfF, 3.0f, -kInfF},  {"MathPow", -kInfF, -3.0f, -0.0f},
      {"MathPow", -1.0f, kInfF, 1.0f},     {"MathPow", 0.5f, -kInfF, kInfF},   {"MathPow", 2.0f, -1.0f, 0.5f},
      {"MathAtan2", 0.0f, -0.0f, 3.14159274f}, {"MathAtan2", -0.0f, -0.0f, -3.14159274f},
      {"MathAtan2", -0.0f, 0.0f, -0.0f},
  };
  for (const Variant* v : mathtest::RunnableVariants())
    for (const Case& c : cases)
      for (float got : AllForms(*mathtest::FindFloat(*v, c.routine), c.x, c.y))
        EXPECT_EQ(Bits(got), Bits(c.expected)) << c.routine << " " << v->name << " (" << c.x << ", " << c.y << ") gave "
                                               << got;
  // NaN results are tested with isnan instead of going in the table, since comparing bits would
  // also fix their sign and payload.
  for (const Variant* v : mathtest::RunnableVariants()) {
    for (float x : {-1.5f, 1.0000001f, -kInfF, kNaNF})
      for (float got : AllForms(*mathtest::FindFloat(*v, "MathAsin"), x, 0)) EXPECT_TRUE(std::isnan(got)) << x;
    // -kTinyF must count as negative: a routine that flushed it to -0 would return -infinity, as
    // the table requires for -0, instead of NaN.
    for (float x : {-2.0f, -kTinyF, -kInfF, kNaNF})
      for (float got : AllForms(*mathtest::FindFloat(*v, "MathLog"), x, 0)) EXPECT_TRUE(std::isnan(got)) << x;
    for (float x : {kInfF, -kInfF, kNaNF})
      for (const char* trig : {"MathSin", "MathCos", "MathTan"})
        for (float got : AllForms(*mathtest::FindFloat(*v, trig), x, 0)) EXPECT_TRUE(std::isnan(got)) << trig << x;
    // A negative base with a fractional exponent has no real result.
    for (float got : AllForms(*mathtest::FindFloat(*v, "MathPow"), -2.0f, 0.5f)) EXPECT_TRUE(std::isnan(got));
    // Two NaN operands give the first one's NaN, in every form, whatever order the compiler picks.
    for (const char* name : {"MathPow", "MathAtan2"})
      for (float got : AllForms(*mathtest::FindFloat(*v, name), FloatFromBits(0xffc54321u), FloatFromBits(0x7fc12345u)))
        EXPECT_EQ(Bits(got), 0xffc54321u) << name << " " << v->name;
  }
}

TEST(MathSpecialValues, DoubleRoutinesMatchSleefKindForKind) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // 4.9e-324 is the smallest subnormal double and 2.2250738585072014e-308 the smallest normal one,
  // the limit also used for the tangent exception below.
  const double specials[] = {0.0, -0.0, inf, -inf, nan, 1.0, -1.0, 4.9e-324, -4.9e-324,
                             std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                             2.2250738585072014e-308, 1e300, 1e-300, 0.5, 1.5707963267948966, 3.141592653589793};
  struct Ref {
    const char* name;
    decltype(&Sleef_sin_u35) sleef;
  };
  const Ref refs[] = {{"MathSinD", Sleef_sin_u35}, {"MathCosD", Sleef_cos_u35}, {"MathTanD", Sleef_tan_u35},
                      {"MathLogD", Sleef_log_u35}, {"MathLog2D", Sleef_log2_u10}};
  for (const Variant* v : mathtest::RunnableVariants())
    for (const Ref& ref : refs) {
      const mathtest::DoubleRoutine* r = mathtest::FindDouble(*v, ref.name);
      for (double x : specials) {
        std::vector<double> got{r->scalar(x)};
        double xs[4] = {x, x, x, x}, o[4];
        // Both lane forms are optional. The results are appended before the next call reuses `o`,
        // so `got` holds between 1 and 7 values.
        if (r->lanes2) r->lanes2(xs, o), got.insert(got.end(), o, o + 2);
        if (r->lanes4) r->lanes4(xs, o), got.insert(got.end(), o, o + 4);
        double s = ref.sleef(x);
        for (double g : got) {
          // SLEEF flushes the tangent of a subnormal to zero; the exact result rounds to x itself.
          if (std::string(ref.name) == "MathTanD" && x != 0 && std::fabs(x) < 2.2250738585072014e-308) s = x;
          // The three branches follow ExpectSameKind, but the finite one needs no separate test
          // for a NaN or infinite result, because either makes the EXPECT_LE fail. Its absolute
          // part, 2^-1070, is 16 steps of the smallest subnormal, 2^-1074.
          if (std::isnan(s))
            EXPECT_TRUE(std::isnan(g)) << ref.name << " " << v->name << " (" << x << ") gave " << g;
          else if (s == 0 || std::isinf(s))
            EXPECT_EQ(Bits(g), Bits(s)) << ref.name << " " << v->name << " (" << x << ") gave " << g;
          else
            EXPECT_LE(std::fabs(g - s), 8 * std::fabs(s) * 0x1p-53 + 0x1p-1070) << ref.name << " (" << x << ")";
        }
      }
    }
}

}  // namespace
