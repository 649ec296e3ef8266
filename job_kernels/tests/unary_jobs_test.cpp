// The unary element-wise jobs, white-box, in both variants: every float job against its formula
// written out in plain float arithmetic over the same math routines (bit for bit, whether an element
// falls into a vector block or not, and for any split of the range), the stated special values,
// the integer and conversion jobs, the half conversions through the player's functions, and the
// overlap rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "unary_job_fixture.h"

namespace {
using mathtest::Bits;
using mathtest::DoubleFromBits;
using mathtest::FloatFromBits;

using flare::JobId;
using host::JobHost;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

using unarytest::UnaryRecord;
using unarytest::VariantPair;
using unarytest::Variants;

// The Run here takes a VariantPair, since these tests need the math routines as well as the jobs.
// It hides the fixture's Run, hence the qualified call inside, and has no default policy, so a
// test must say how its range is cut.
class UnaryJobs : public unarytest::JobFixture {
 protected:
  static void Run(const VariantPair& v, JobId id, void* record, int32_t n, host::RangePolicy policy) {
    JobFixture::Run(*v.jobs, id, record, n, policy);
  }
};

// ---------------------------------------------------------------- float jobs against their formulas

using Routines = mathtest::Variant;
// The pointer from FindFloat is used at once, so the name must be one that the variant's table
// holds.
float Call(const Routines& m, const char* name, float x) { return mathtest::FindFloat(m, name)->scalar1(x); }
float Exp(const Routines& m, float x) { return Call(m, "MathExp", x); }
float Log(const Routines& m, float x) { return Call(m, "MathLog", x); }
float Tanh(const Routines& m, float x) { return Call(m, "MathTanh", x); }
// A NaN in either argument makes the comparison false and returns b, so the order of arguments
// matters. HardSigmoid of NaN relies on it: Min(NaN, 1) is 1 and Max(1, 0) keeps 1.
float Min(float a, float b) { return a < b ? a : b; }
// Returns b for NaN as Min does, and also for equal arguments, so Max(-0.0f, 0) is +0. Celu of NaN
// comes out as 0 because its Min and its Max both return their second argument, 0.
float Max(float a, float b) { return a > b ? a : b; }
// NaN and both zeros fail the two comparisons and give +0.
float SignOf(float x) { return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f); }
// A polynomial in t = 1 / (1 + 0.3275911 |x|) times exp(-x * x), worked out for |x| and given its
// sign at the end. At infinity t and the exponential are both 0, which leaves exactly 1 before the
// sign. A NaN input gets sign 0, but the other factor is NaN, so the product stays NaN.
float Erf(const Routines& m, float x) {
  float a = std::fabs(x);
  float t = 1.0f / (1.0f + 0.3275911f * a);
  float t2 = t * t, t3 = t * t2, t4 = t * t3, t5 = t * t4;
  float p = t * 0.2548296f;
  // Terms are added from the lowest power up, one multiplication and one addition at a time. The
  // results are compared bit for bit, so regrouping the sum, into Horner form for instance, could
  // change the last bits and fail the test.
  p = t2 * -0.28449672f + p;
  p = t3 * 1.4214138f + p;
  p = t4 * -1.4531521f + p;
  p = t5 * 1.0614054f + p;
  float e = Exp(m, -a * a);
  // SignOf gives +0 for both zeros, so erf(-0.0) is expected to be +0.0 and not -0.0.
  return (1.0f - e * p) * SignOf(x);
}
float Sqrt(float x) { return std::sqrt(x); }

struct FloatJob {
  const char* name;
  JobId id;
  float p0, p1;
  // Takes the math routines as an argument, so that one formula serves both variants and is
  // evaluated with the routines matching the jobs under test.
  float (*ref)(const Routines& m, float x, float p0, float p1);
};

// Makes a lambda without captures, which converts to the plain function pointer in FloatJob. The
// casts to void keep quiet about parameters that a formula does not use.
#define REF(expr) [](const Routines& m, float x, float p0, float p1) -> float { (void)m, (void)p0, (void)p1; return expr; }
// The way a formula is written is part of what is tested, not only its mathematical value. Relu is
// (|x| + x) * 0.5, so -inf gives inf - inf = NaN where max(x, 0) would give 0. Rewriting a row
// into an equal expression can change rounding, signed zeros or NaNs and make it disagree with the
// job. The names are also keys: VariantsAgreeBitForBitWhereStated looks them up in its list of
// exceptions.
const FloatJob kFloatJobs[] = {
    {"NegFloat", JobId::NegFloatJob, 0, 0, REF(FloatFromBits(Bits(x) ^ 0x80000000u))},
    {"AbsFloat", JobId::AbsFloatJob, 0, 0, REF(FloatFromBits(Bits(x) & 0x7fffffffu))},
    {"SquareFloat", JobId::SquareFloatJob, 0, 0, REF(x * x)},
    {"SignFloat", JobId::SignFloatJob, 0, 0, REF(SignOf(x))},
    {"ScaleBiasFloat", JobId::ScaleBiasFloatJob, 1.7f, -0.3f, REF(x * p0 + p1)},
    {"Relu", JobId::ReluJob, 0, 0, REF((std::fabs(x) + x) * 0.5f)},
    {"Relu6", JobId::Relu6Job, 0, 0, REF((std::fabs(x) - std::fabs(x - 6) + 6) * 0.5f)},
    {"LeakyRelu", JobId::LeakyReluJob, 0.55f, 0.45f, REF(std::fabs(x) * p1 + x * p0)},
    {"ThresholdedRelu", JobId::ThresholdedReluJob, 0.5f, 0, REF(p0 < x ? x : 0.0f)},
    {"Shrink", JobId::ShrinkJob, 0.25f, 0.5f, REF(x < -p1 ? x + p0 : (x > p1 ? x - p0 : 0.0f))},
    {"HardSwish", JobId::HardSwishJob, 0, 0, REF(Max(Min(x * 0.16666667f + 0.5f, 1), 0) * x)},
    {"HardSigmoid", JobId::HardSigmoidJob, 0.2f, 0.5f, REF(Max(Min(x * p0 + p1, 1), 0))},
    {"Softsign", JobId::SoftsignJob, 0, 0, REF(x / (std::fabs(x) + 1))},
    {"ClipFloat", JobId::ClipFloatJob, -1.5f, 2.5f,
     REF([&] {
       // A NaN bound means no bound on that side. With a real lower bound, a NaN input fails x >
       // p0 and becomes p0.
       float y = std::isnan(p0) ? x : (x > p0 ? x : p0);
       // The upper bound is applied last and so wins when the bounds cross: 0.5 clipped to [2, 1]
       // is first raised to 2 and then lowered to 1. A y that is still NaN here becomes p1.
       return std::isnan(y) ? p1 : (p1 < y ? p1 : y);
     }())},
    {"ClipFloatNoBounds", JobId::ClipFloatJob, kNaN, kNaN, REF(x)},
    {"Floor", JobId::FloorJob, 0, 0, REF(std::floor(x))},
    {"Ceil", JobId::CeilJob, 0, 0, REF(std::ceil(x))},
    {"Trunc", JobId::TruncJob, 0, 0, REF(std::trunc(x))},
    {"Round", JobId::RoundJob, 0, 0, REF(std::rint(x))},
    // Elu and Selu take the exponential in the unfused order in both variants.
    {"Elu", JobId::EluJob, 0.7f, 0, REF(x <= 0 ? (Exp(mathtest::Sse2Variant(), x) - 1) * p0 : x)},
    {"Selu", JobId::SeluJob, 1.6732632f, 1.050701f,
     REF(x <= 0 ? (Exp(mathtest::Sse2Variant(), x) * p0 - p0) * p1 : x * p1)},
    {"Celu", JobId::CeluJob, 1.3f, 0, REF(Min((Exp(m, x / p0) - 1) * p0, 0) + Max(x, 0))},
    {"Sigmoid", JobId::SigmoidJob, 0, 0, REF(1 / (Exp(m, -x) + 1))},
    {"Swish", JobId::SwishJob, 1.2f, 0, REF(x / (Exp(m, -x * p0) + 1))},
    {"Softplus", JobId::SoftplusJob, 0, 0, REF(Max(x, 0) + Log(m, Exp(m, -std::fabs(x)) + 1))},
    {"Mish", JobId::MishJob, 0, 0, REF(x * Tanh(m, Log(m, Exp(m, x) + 1)))},
    {"Gelu", JobId::GeluJob, 0, 0, REF(x * (1 + SignOf(x) * Erf(m, std::fabs(x / 1.4142135f))) * 0.5f)},
    {"GeluTanh", JobId::GeluTanhJob, 0, 0,
     REF(x * 0.5f * (1 + Tanh(m, Max(Min((mathtest::FindFloat(m, "MathPow")->scalar2(x, 3) * 0.044715f + x) * 0.7978846f, 16), -16))))},
    {"Exp", JobId::ExpJob, 0, 0, REF(Exp(m, x))},
    {"Expm1", JobId::Expm1Job, 0, 0,
     REF(std::fabs(x) < 9.99999975e-06f
             ? ((((((x * 0.0013888889f + 0.008333333f) * x + 0.041666668f) * x + 0.16666667f) * x + 0.5f) * x + 1) * x)
             : Exp(m, x) - 1)},
    {"Log", JobId::LogJob, 0, 0, REF(Log(m, x))},
    {"Log2", JobId::Log2Job, 0, 0, REF(Call(m, "MathLog2", x))},
    {"Log10", JobId::Log10Job, 0, 0, REF(Call(m, "MathLog10", x))},
    {"Log1p", JobId::Log1pJob, 0, 0,
     REF(x <= -1 ? FloatFromBits(0xffc00000u)
                 : std::fabs(x) < 9.99999975e-05f
                       ? ((((((x * -0.16666667f + 0.2f) * x - 0.25f) * x + 0.33333334f) * x - 0.5f) * x + 1) * x)
                       : Log(m, x + 1))},
    {"Sqrt", JobId::SqrtJob, 0, 0, REF(Sqrt(x))},
    {"Rsqrt", JobId::RsqrtJob, 0, 0, REF(1 / Sqrt(x))},
    {"Reciprocal", JobId::ReciprocalJob, 0, 0, REF(1 / x)},
    {"Sin", JobId::SinJob, 0, 0, REF(Call(m, "MathSin", x))},
    {"Cos", JobId::CosJob, 0, 0, REF(Call(m, "MathCos", x))},
    {"Tan", JobId::TanJob, 0, 0, REF(Call(m, "MathTan", x))},
    {"Asin", JobId::AsinJob, 0, 0, REF(Call(m, "MathAsin", x))},
    {"Acos", JobId::AcosJob, 0, 0, REF(Call(m, "MathAcos", x))},
    {"Atan", JobId::AtanJob, 0, 0, REF(Call(m, "MathAtan", x))},
    {"Sinh", JobId::SinhJob, 0, 0, REF((Exp(m, x) - Exp(m, -x)) * 0.5f)},
    {"Cosh", JobId::CoshJob, 0, 0, REF((Exp(m, -x) + Exp(m, x)) * 0.5f)},
    {"Tanh", JobId::TanhJob, 0, 0, REF(Tanh(m, Max(Min(x, 16), -16)))},
    {"Asinh", JobId::AsinhJob, 0, 0,
     REF(std::copysign(std::fabs(x) > 1e19f ? Log(m, std::fabs(x)) + 0.693147182f
                                            : Log(m, Sqrt(std::fabs(x) * std::fabs(x) + 1) + std::fabs(x)),
                       x))},
    {"Acosh", JobId::AcoshJob, 0, 0,
     REF(x < 1 ? kNaN : x > 1e19f ? Log(m, x) + 0.693147182f : Log(m, Sqrt(x * x - 1) + x))},
    {"Atanh", JobId::AtanhJob, 0, 0, REF(Log(m, (x + 1) / (1 - x)) * 0.5f)},
    {"Erf", JobId::ErfJob, 0, 0, REF(Erf(m, x))},
};
#undef REF

// Inputs for every float job: specials, the edges of each formula's branches, and random values at
// several scales.
std::vector<float> FloatInputs() {
  // Several values sit at branch points: 1e-5 and 1e-4 by the small-argument limits of Expm1 and
  // Log1p, 6 and 16 at the clamps of Relu6 and Tanh, and 1.8446744e19, about 2^64, where x * x
  // overflows a float. 1e-45 and 1e-40 are subnormal.
  std::vector<float> x = {0.0f,   -0.0f,  kInf,  -kInf, kNaN,   1.0f,   -1.0f,   0.5f,     -0.5f,    2.5f,
                          -2.5f,  3.5f,   6.0f,  -6.0f, 16.0f,  -16.0f, 20.0f,   -20.0f,   89.0f,    -104.5f,
                          1e-5f,  -1e-5f, 1e-4f, 1e-3f, -0.999f, -1.5f, 1e-45f,  -1e-45f,  1e-40f,   5000.0f,
                          -5000.0f, 1e20f, -1e20f, 1.8446744e19f, -1.8446744e19f, 3e38f, -3e38f, 0.25f, 0.75f};
  // The fixed seed makes repeated calls return the same list, so tests that call this separately
  // work on the same values.
  std::mt19937 rng(42);
  for (float scale : {1e-6f, 0.01f, 1.0f, 10.0f, 100.0f, 1e6f}) {
    std::uniform_real_distribution<float> d(-scale, scale);
    // Six scales of 160 values and the 39 listed ones make 999 inputs. That is 7 more than a
    // multiple of 8, so a run over the whole list ends in a partial block.
    for (int i = 0; i < 160; ++i) x.push_back(d(rng));
  }
  return x;
}

// Any NaN matches any other, whatever its payload or sign. Other values must agree in every bit,
// so -0.0 does not match +0.0.
bool SameResult(float got, float want) { return std::isnan(want) ? std::isnan(got) : Bits(got) == Bits(want); }

TEST_F(UnaryJobs, FloatJobsFollowTheirFormulaForEverySplit) {
  const std::vector<float> x = FloatInputs();
  const int32_t n = static_cast<int32_t>(x.size());
  for (const VariantPair& v : Variants())
    for (const FloatJob& job : kFloatJobs)
      for (host::RangePolicy policy : {host::RangePolicy::OneRange, host::RangePolicy::RandomSplits,
                                       host::RangePolicy::SmallRanges}) {
        // The filler makes an element that no range wrote stand out as 12345 in the comparison.
        std::vector<float> out(x.size(), 12345.0f);
        // Parameters travel as raw 32-bit words, so the float ones are stored by their bits and
        // not converted to integers.
        UnaryRecord record{x.data(), out.data(), Bits(job.p0), Bits(job.p1)};
        Run(v, job.id, &record, n, policy);
        int bad = 0;
        for (int32_t i = 0; i < n; ++i) {
          // The reference takes one element at a time, without regard to blocks or ranges. A job
          // whose block path and single-element path disagree therefore fails here at some of its
          // elements.
          const float want = job.ref(*v.math, x[i], job.p0, job.p1);
          // The counter advances only on a mismatch, and at most three are reported for one
          // combination of variant, job and policy. The failures are not fatal, so the remaining
          // combinations still run.
          if (!SameResult(out[i], want) && bad++ < 3)
            ADD_FAILURE() << job.name << " " << v.jobs->name << " policy " << int(policy) << " x=" << x[i] << " gave "
                          << out[i] << " want " << want;
        }
      }
}

// Running in place gives the same as separate arrays.
TEST_F(UnaryJobs, InPlaceEqualsSeparateArrays) {
  const std::vector<float> x = FloatInputs();
  for (const VariantPair& v : Variants())
    for (const FloatJob& job : kFloatJobs) {
      // The in-place run starts from a copy, so x stays intact for the next job. The outputs are
      // compared with each other only; agreement with the formulas is left to the test above.
      std::vector<float> separate(x.size()), inPlace = x;
      UnaryRecord a{x.data(), separate.data(), Bits(job.p0), Bits(job.p1)};
      UnaryRecord b{inPlace.data(), inPlace.data(), Bits(job.p0), Bits(job.p1)};
      Run(v, job.id, &a, int32_t(x.size()), host::RangePolicy::OneRange);
      Run(v, job.id, &b, int32_t(x.size()), host::RangePolicy::OneRange);
      for (size_t i = 0; i < x.size(); ++i)
        ASSERT_TRUE(SameResult(inPlace[i], separate[i])) << job.name << " " << v.jobs->name << " at " << i;
    }
}

// Every job but those evaluating transcendental routines gives the same bits in both variants,
// NaN payloads (signalling ones too) and signed zeros included. The payloads are spread through the
// input so that some fall into a vector block in one variant and are taken alone in the other.
TEST_F(UnaryJobs, VariantsAgreeBitForBitWhereStated) {
  if (Variants().size() < 2) GTEST_SKIP() << "no AVX2 on this processor";
  // Elu and Selu are absent although they use an exponential, because both variants take it in the
  // same unfused order. An entry has to match the name in kFloatJobs exactly, otherwise that job
  // is held to bitwise agreement.
  const std::set<std::string> mayDiffer = {"Celu", "Sigmoid", "Swish", "Softplus", "Mish", "Gelu", "GeluTanh",
                                           "Exp", "Expm1", "Log", "Log2", "Log10", "Log1p", "Sin", "Cos", "Tan",
                                           "Asin", "Acos", "Atan", "Sinh", "Cosh", "Tanh", "Asinh", "Acosh",
                                           "Atanh", "Erf"};
  // Two quiet NaNs and two signalling ones (quiet bit 0x00400000 clear), one of either sign, with
  // payloads that make them recognisable in the output.
  const uint32_t payloads[] = {0x7fc12345u, 0xffc54321u, 0x7f812345u, 0xff812345u};
  std::vector<float> x;
  for (float value : FloatInputs()) {
    x.push_back(value);
    // A payload lands at indices 5, 10, 15 and so on. As 5 shares no factor with 4 or 8, these
    // positions move through all lanes of a block of either width.
    if (x.size() % 5 == 0) x.push_back(FloatFromBits(payloads[x.size() / 5 % 4]));
  }
  for (const FloatJob& job : kFloatJobs) {
    if (mayDiffer.count(job.name)) continue;
    std::vector<float> out[2];
    for (int k = 0; k < 2; ++k) {
      out[k].assign(x.size(), 0.0f);
      UnaryRecord record{x.data(), out[k].data(), Bits(job.p0), Bits(job.p1)};
      // Index 0 is SSE2 and index 1 is AVX2, in the order in which Variants builds its list. Both
      // runs get the same policy and options.
      Run(Variants()[k], job.id, &record, int32_t(x.size()), host::RangePolicy::RandomSplits);
    }
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(Bits(out[0][i]), Bits(out[1][i])) << job.name << " x=" << x[i] << " (0x" << std::hex << Bits(x[i]) << ")";
  }
}

// ---------------------------------------------------------------- stated special values

struct Special {
  JobId id;
  const char* name;
  float p0, p1;
  float x;
  // Compared exactly unless it is kAnyNaN, which accepts any NaN.
  uint32_t expected;  // result bits
};

const uint32_t kPosZero = 0, kNegZero = 0x80000000u, kOne = 0x3f800000u, kMinusOne = 0xbf800000u;
// kAnyNaN serves as a marker as well as a bit pattern, so a row that needs one particular NaN must
// give other bits. The Log1p rows do this with 0xffc00000, the negative quiet NaN.
const uint32_t kPosInf = 0x7f800000u, kNegInf = 0xff800000u, kAnyNaN = 0x7fc00000u;

// The values follow from the formulas above. Tanh of NaN is 1 because Min(NaN, 16) is 16, and
// tanh(16) rounds to 1. The negative Acosh rows guard the x < 1 test: at -5000, sqrt(x * x - 1)
// rounds to 5000, the sum with x is 0, and its logarithm would be -inf where NaN is wanted. Asinh
// keeps the sign of -0.0 through copysign, while Erf turns it into +0.0.
const Special kSpecials[] = {
    {JobId::ReluJob, "Relu", 0, 0, -kInf, kAnyNaN},
    {JobId::ReluJob, "Relu", 0, 0, -0.0f, kPosZero},
    {JobId::Relu6Job, "Relu6", 0, 0, kInf, kAnyNaN},
    {JobId::Relu6Job, "Relu6", 0, 0, -kInf, kAnyNaN},
    {JobId::HardSigmoidJob, "HardSigmoid", 0.2f, 0.5f, kNaN, kOne},
    {JobId::ThresholdedReluJob, "ThresholdedRelu", 0.5f, 0, kNaN, kPosZero},
    {JobId::ShrinkJob, "Shrink", 0.25f, 0.5f, kNaN, kPosZero},
    {JobId::SignFloatJob, "SignFloat", 0, 0, kNaN, kPosZero},
    {JobId::SignFloatJob, "SignFloat", 0, 0, -0.0f, kPosZero},
    {JobId::SignFloatJob, "SignFloat", 0, 0, -3.0f, kMinusOne},
    {JobId::CeluJob, "Celu", 1.0f, 0, kNaN, kPosZero},
    {JobId::ClipFloatJob, "Clip[0,1]", 0.0f, 1.0f, kNaN, kPosZero},
    {JobId::ClipFloatJob, "Clip[2,1]", 2.0f, 1.0f, 0.5f, kOne},
    {JobId::ClipFloatJob, "Clip[NaN,NaN]", kNaN, kNaN, kNaN, kAnyNaN},
    {JobId::ClipFloatJob, "Clip[NaN,NaN]", kNaN, kNaN, -7.0f, 0xc0e00000u},
    {JobId::LogJob, "Log", 0, 0, 0.0f, kNegInf},
    {JobId::LogJob, "Log", 0, 0, -0.0f, kNegInf},
    {JobId::LogJob, "Log", 0, 0, -1.0f, kAnyNaN},
    {JobId::LogJob, "Log", 0, 0, -kInf, kAnyNaN},
    {JobId::LogJob, "Log", 0, 0, kInf, kPosInf},
    {JobId::Log2Job, "Log2", 0, 0, -0.0f, kNegInf},
    {JobId::Log2Job, "Log2", 0, 0, -2.0f, kAnyNaN},
    {JobId::Log10Job, "Log10", 0, 0, 0.0f, kNegInf},
    {JobId::Log10Job, "Log10", 0, 0, kInf, kPosInf},
    {JobId::ExpJob, "Exp", 0, 0, 89.0f, kPosInf},
    {JobId::ExpJob, "Exp", 0, 0, -104.01f, kPosZero},
    {JobId::ExpJob, "Exp", 0, 0, kNaN, kAnyNaN},
    {JobId::Expm1Job, "Expm1", 0, 0, -kInf, kMinusOne},
    {JobId::Log1pJob, "Log1p", 0, 0, -1.0f, 0xffc00000u},
    {JobId::Log1pJob, "Log1p", 0, 0, -7.0f, 0xffc00000u},
    {JobId::SqrtJob, "Sqrt", 0, 0, -1.0f, kAnyNaN},
    {JobId::SqrtJob, "Sqrt", 0, 0, -0.0f, kNegZero},
    {JobId::RsqrtJob, "Rsqrt", 0, 0, 0.0f, kPosInf},
    {JobId::RsqrtJob, "Rsqrt", 0, 0, -0.0f, kNegInf},
    {JobId::ReciprocalJob, "Reciprocal", 0, 0, 0.0f, kPosInf},
    {JobId::SinJob, "Sin", 0, 0, kInf, kAnyNaN},
    {JobId::CosJob, "Cos", 0, 0, -kInf, kAnyNaN},
    {JobId::TanJob, "Tan", 0, 0, kNaN, kAnyNaN},
    {JobId::AsinJob, "Asin", 0, 0, 1.5f, kAnyNaN},
    {JobId::AcosJob, "Acos", 0, 0, -1.5f, kAnyNaN},
    {JobId::AcosJob, "Acos", 0, 0, 1.0f, kPosZero},
    {JobId::AtanJob, "Atan", 0, 0, kInf, 0x3fc90fdbu},
    {JobId::AtanJob, "Atan", 0, 0, -kInf, 0xbfc90fdbu},
    {JobId::TanhJob, "Tanh", 0, 0, kNaN, kOne},
    {JobId::TanhJob, "Tanh", 0, 0, 20.0f, kOne},
    {JobId::TanhJob, "Tanh", 0, 0, -20.0f, kMinusOne},
    {JobId::AtanhJob, "Atanh", 0, 0, 1.0f, kPosInf},
    {JobId::AtanhJob, "Atanh", 0, 0, -1.0f, kNegInf},
    {JobId::AtanhJob, "Atanh", 0, 0, 1.5f, kAnyNaN},
    {JobId::AcoshJob, "Acosh", 0, 0, 1.0f, kPosZero},
    {JobId::AcoshJob, "Acosh", 0, 0, 0.5f, kAnyNaN},
    {JobId::AcoshJob, "Acosh", 0, 0, -0.5f, kAnyNaN},
    {JobId::AcoshJob, "Acosh", 0, 0, 0.0f, kAnyNaN},
    {JobId::AcoshJob, "Acosh", 0, 0, -1.0f, kAnyNaN},
    {JobId::AcoshJob, "Acosh", 0, 0, -2.5f, kAnyNaN},
    {JobId::AcoshJob, "Acosh", 0, 0, -5000.0f, kAnyNaN},
    {JobId::AcoshJob, "Acosh", 0, 0, -1e20f, kAnyNaN},
    {JobId::AcoshJob, "Acosh", 0, 0, -kInf, kAnyNaN},
    {JobId::AcoshJob, "Acosh", 0, 0, kInf, kPosInf},
    {JobId::AsinhJob, "Asinh", 0, 0, -0.0f, kNegZero},
    {JobId::AsinhJob, "Asinh", 0, 0, kInf, kPosInf},
    {JobId::AsinhJob, "Asinh", 0, 0, -kInf, kNegInf},
    {JobId::ErfJob, "Erf", 0, 0, 0.0f, kPosZero},
    {JobId::ErfJob, "Erf", 0, 0, -0.0f, kPosZero},
    {JobId::ErfJob, "Erf", 0, 0, kInf, kOne},
    {JobId::ErfJob, "Erf", 0, 0, -kInf, kMinusOne},
    {JobId::ErfJob, "Erf", 0, 0, kNaN, kAnyNaN},
    {JobId::SinhJob, "Sinh", 0, 0, -100.0f, kNegInf},
    {JobId::CoshJob, "Cosh", 0, 0, -100.0f, kPosInf},
};

// Each value alone (a range of one) and in every lane of vector blocks (a range of 40).
TEST_F(UnaryJobs, StatedSpecialValuesAloneAndInBlocks) {
  for (const VariantPair& v : Variants())
    for (const Special& s : kSpecials)
      for (int n : {1, 40}) {
        // All n inputs are the same value, so a difference between positions can only come from
        // how the job handles them. The filler 1.0e30 is not an expected result of any row.
        std::vector<float> in(n, s.x), out(n, 1.0e30f);
        UnaryRecord record{in.data(), out.data(), Bits(s.p0), Bits(s.p1)};
        Run(v, s.id, &record, n, host::RangePolicy::OneRange);
        for (int i = 0; i < n; ++i) {
          // NaN needs its own check, because the jobs are free in the payload and sign they return
          // for these rows.
          const bool ok = s.expected == kAnyNaN ? std::isnan(out[i]) : Bits(out[i]) == s.expected;
          ASSERT_TRUE(ok) << s.name << " " << v.jobs->name << " (" << s.x << ") at " << i << " of " << n << " gave "
                          << out[i] << " (0x" << std::hex << Bits(out[i]) << ")";
        }
      }
}

// Where two NaNs meet in a sum or product of the jobs that both variants compute alike, the result
// is the first operand's NaN (quieted) in the order written, alone and in blocks, whatever order the
// compiler gives the instruction; the rounding jobs hand NaNs back unchanged, signalling ones too.
TEST_F(UnaryJobs, NaNsFollowTheOrderWrittenAloneAndInBlocks) {
  // Parameters, input and result are held as bit patterns, so that the tables fix the exact NaN
  // and comparisons see its sign and payload.
  struct Case {
    JobId id;
    const char* name;
    uint32_t p0, p1;
    uint32_t x;
    uint32_t expected;
  };
  const uint32_t kHalf = 0x3f000000u, kPointFour = 0x3ee66666u;
  // Quieting sets bit 0x00400000 and leaves the rest, so kSignalling, 0x7f812345, comes out of
  // arithmetic as 0x7fc12345. kQuietPos is kQuietNeg with the sign cleared, which is what |x|
  // makes of it.
  const uint32_t kQuietNeg = 0xffc54321u, kQuietPos = 0x7fc54321u, kSignalling = 0x7f812345u;
  // Two NaNs with different payloads, so that the result tells which operand it was taken from.
  const uint32_t kParamNaN = 0x7fd00000u, kOtherNaN = 0xffe00001u;
  // ScaleBias shows the rule: with x = 1 and NaNs in both parameters, x * p0 yields kParamNaN,
  // which is then the first operand of the addition and wins over kOtherNaN. With a NaN x the
  // product already carries x's own NaN. In LeakyRelu the first term is |x| * p1, so a negative
  // NaN input comes out positive, and for x = 1 the NaN of p1 wins over that of p0.
  const Case cases[] = {
      {JobId::ReluJob, "Relu", 0, 0, kQuietNeg, kQuietPos},                       // |x| + x
      {JobId::ReluJob, "Relu", 0, 0, kSignalling, 0x7fc12345u},
      {JobId::Relu6Job, "Relu6", 0, 0, kQuietNeg, kQuietPos},                     // |x| - |x - 6|
      {JobId::LeakyReluJob, "LeakyRelu", kHalf, kPointFour, kQuietNeg, kQuietPos},  // |x|*p1 + x*p0
      {JobId::LeakyReluJob, "LeakyRelu", kOne, kParamNaN, kQuietNeg, kQuietPos},
      {JobId::LeakyReluJob, "LeakyRelu", kOtherNaN, kParamNaN, kOne, kParamNaN},
      {JobId::ScaleBiasFloatJob, "ScaleBias", kParamNaN, kOtherNaN, kQuietNeg, kQuietNeg},  // x*p0 + p1
      {JobId::ScaleBiasFloatJob, "ScaleBias", kParamNaN, kOtherNaN, kOne, kParamNaN},
      {JobId::SeluJob, "Selu", kHalf, kParamNaN, kQuietNeg, kQuietNeg},            // x*p1
      {JobId::HardSwishJob, "HardSwish", 0, 0, kSignalling, 0x7fc12345u},          // 1 * x
      {JobId::HardSwishJob, "HardSwish", 0, 0, kQuietNeg, kQuietNeg},
      {JobId::FloorJob, "Floor", 0, 0, kSignalling, kSignalling},
      {JobId::CeilJob, "Ceil", 0, 0, kSignalling, kSignalling},
      {JobId::TruncJob, "Trunc", 0, 0, kQuietNeg, kQuietNeg},
      {JobId::RoundJob, "Round", 0, 0, kSignalling, kSignalling},
  };
  for (const VariantPair& v : Variants())
    for (const Case& c : cases)
      for (int n : {1, 40}) {
        std::vector<float> in(n, FloatFromBits(c.x)), out(n, 1.0e30f);
        // p0 and p1 are already bit patterns here and go into the record without Bits.
        UnaryRecord record{in.data(), out.data(), c.p0, c.p1};
        Run(v, c.id, &record, n, host::RangePolicy::OneRange);
        for (int i = 0; i < n; ++i)
          ASSERT_EQ(Bits(out[i]), c.expected) << c.name << " " << v.jobs->name << " x=0x" << std::hex << c.x
                                              << " p0=0x" << c.p0 << " p1=0x" << c.p1 << " at " << std::dec << i
                                              << " of " << n;
      }
}

// Large negative and huge arguments keep their digits: asinh(-x) = -asinh(x), and past the point
// where x*x overflows the result is log|x| + ln 2 (acosh for x >= 1 only; below 1 it is NaN).
TEST_F(UnaryJobs, InverseHyperbolicKeepLargeArguments) {
  struct Case {
    JobId id;
    float x;
    double exact;
  };
  // The exact values are computed in double from the float really passed, double(1e20f), so the
  // rounding of the constant does not count as an error of the job. 1e20 squared is 1e40, beyond
  // the float maximum of about 3.4e38, so these rows need the log|x| + ln 2 branch. For -5000,
  // log(sqrt(x * x + 1) + x) would cancel to log(0), which is why the sign is put back afterwards.
  const Case cases[] = {
      {JobId::AsinhJob, -5000.0f, -std::asinh(5000.0)},    {JobId::AsinhJob, 5000.0f, std::asinh(5000.0)},
      {JobId::AsinhJob, -1e20f, -std::asinh(double(1e20f))}, {JobId::AsinhJob, 3e38f, std::asinh(double(3e38f))},
      {JobId::AcoshJob, 1e20f, std::acosh(double(1e20f))},  {JobId::AcoshJob, 3e38f, std::acosh(double(3e38f))},
      {JobId::AcoshJob, 5000.0f, std::acosh(5000.0)},
  };
  for (const VariantPair& v : Variants())
    for (const Case& c : cases)
      for (int n : {1, 8}) {
        std::vector<float> in(n, c.x), out(n);
        UnaryRecord record{in.data(), out.data(), 0, 0};
        Run(v, c.id, &record, n, host::RangePolicy::OneRange);
        // The tolerance is relative, a little over three times the float epsilon: for asinh(5000),
        // about 9.21, it allows an error near 3.7e-6.
        EXPECT_NEAR(out[0], c.exact, std::fabs(c.exact) * 4e-7) << c.x;
      }
}

// ---------------------------------------------------------------- integer jobs

struct IntJob {
  const char* name;
  JobId id;
  int32_t p0, p1;
  // Needs no math routines, unlike the float table, so one reference holds for both variants.
  int32_t (*ref)(int32_t x, int32_t p0, int32_t p1);
};
// The integer counterpart of REF, again a lambda without captures that converts to a function
// pointer.
#define IREF(expr) [](int32_t x, int32_t p0, int32_t p1) -> int32_t { (void)p0, (void)p1; return expr; }
// The arithmetic goes through uint32_t because signed overflow is undefined in C++, while unsigned
// arithmetic wraps. ScaleBiasInt at x = 65536 gives 65537 * 65536 = 2^32 + 65536, which wraps to
// 65536, and adding -7 leaves 65529. IntToFloat returns the bits of its float as an int, so it
// fits the same signature and is compared bit for bit.
const IntJob kIntJobs[] = {
    {"NegInt", JobId::NegIntJob, 0, 0, IREF(int32_t(0u - uint32_t(x)))},
    {"AbsInt", JobId::AbsIntJob, 0, 0, IREF(x < 0 ? int32_t(0u - uint32_t(x)) : x)},
    {"SquareInt", JobId::SquareIntJob, 0, 0, IREF(int32_t(uint32_t(x) * uint32_t(x)))},
    {"SignInt", JobId::SignIntJob, 0, 0, IREF((x > 0) - (x < 0))},
    {"ScaleBiasInt", JobId::ScaleBiasIntJob, 65537, -7, IREF(int32_t(uint32_t(p1) + uint32_t(p0) * uint32_t(x)))},
    {"BitwiseNot", JobId::BitwiseNotJob, 0, 0, IREF(~x)},
    {"LogicalNot", JobId::LogicalNotJob, 0, 0, IREF(x == 0)},
    {"IntToFloat", JobId::IntToFloatJob, 0, 0, IREF(int32_t(Bits(float(x))))},
};
#undef IREF

TEST_F(UnaryJobs, IntegerJobsWrapIn32Bits) {
  // 46341 is the smallest positive int whose square, 2147488281, passes INT32_MAX; it wraps to
  // -2147479015. 16777217 is 2^24 + 1, which a float cannot hold and rounds to 16777216.
  std::vector<int32_t> x = {0, 1, -1, INT32_MIN, INT32_MAX, 46341, -46341, 65536, 16777217, -16777217};
  std::mt19937 rng(9);
  // The generator yields all 32 bits, so about half of the values turn negative in the cast.
  for (int i = 0; i < 300; ++i) x.push_back(int32_t(rng()));
  for (const VariantPair& v : Variants())
    for (const IntJob& job : kIntJobs) {
      std::vector<int32_t> out(x.size());
      UnaryRecord record{x.data(), out.data(), uint32_t(job.p0), uint32_t(job.p1)};
      Run(v, job.id, &record, int32_t(x.size()), host::RangePolicy::RandomSplits);
      for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(out[i], job.ref(x[i], job.p0, job.p1)) << job.name << " " << v.jobs->name << " x=" << x[i];
    }
  // INT_MIN stays INT_MIN under negation and absolute value.
  for (const VariantPair& v : Variants())
    for (JobId id : {JobId::NegIntJob, JobId::AbsIntJob}) {
      // 0 - 0x80000000 is 0x80000000 again in 32 bits. The expected value is written out here, so
      // the check does not lean on the reference formulas, and the range of one has no whole
      // block.
      int32_t in = INT32_MIN, out = 0;
      UnaryRecord record{&in, &out, 0, 0};
      Run(v, id, &record, 1, host::RangePolicy::OneRange);
      EXPECT_EQ(out, INT32_MIN);
    }
}

// Clips with bounds read through pointers.
TEST_F(UnaryJobs, ClipsWithBoundsThroughPointers) {
  // The job reads the fields by position, so their order matters: the bound pointer comes second,
  // where UnaryRecord has its output.
  struct BoundRecord {
    const void* input;
    const void* bound;
    void* output;
  };
  // The lower bound comes before the upper one, and the output moves to fourth place.
  struct RangeRecord {
    const void* input;
    const void* lower;
    const void* upper;
    void* output;
  };
  const std::vector<float> fx = {-3.0f, -1.0f, 0.0f, 0.5f, 1.0f, 2.0f, kNaN, -kInf, kInf, 7.0f, -0.0f};
  const std::vector<int32_t> ix = {-3, -1, 0, 1, 2, 5, INT32_MIN, INT32_MAX, 7, -8, 4};
  for (const VariantPair& v : Variants()) {
    // As in ClipFloat, a NaN bound stands for no bound, in which case the input must come back
    // unchanged.
    for (float b : {0.5f, kNaN}) {
      std::vector<float> mins(fx.size()), maxs(fx.size());
      // The records point at the loop variable itself, which outlives both runs, as Run returns
      // only with the finished result.
      BoundRecord rmin{fx.data(), &b, mins.data()}, rmax{fx.data(), &b, maxs.data()};
      Run(v, JobId::ClipMinFloatJob, &rmin, int32_t(fx.size()), host::RangePolicy::OneRange);
      Run(v, JobId::ClipMaxFloatJob, &rmax, int32_t(fx.size()), host::RangePolicy::OneRange);
      for (size_t i = 0; i < fx.size(); ++i) {
        // A NaN input fails the comparison and takes the bound, so with b = 0.5 both the minimum
        // and the maximum clip turn NaN into 0.5.
        EXPECT_TRUE(SameResult(mins[i], (std::isnan(b) || fx[i] > b) ? fx[i] : b)) << fx[i] << " " << b;
        EXPECT_TRUE(SameResult(maxs[i], (std::isnan(b) || fx[i] < b) ? fx[i] : b)) << fx[i] << " " << b;
      }
    }
    // The pairs cover ordinary bounds, a missing lower one, a missing upper one, and crossed
    // bounds, where the upper wins: for [3, 1], an input of -3 is raised to 3 and then lowered to
    // 1.
    for (auto [lo, hi] : {std::pair{-1.0f, 2.0f}, std::pair{kNaN, 1.0f}, std::pair{0.0f, kNaN}, std::pair{3.0f, 1.0f}}) {
      std::vector<float> out(fx.size());
      RangeRecord r{fx.data(), &lo, &hi, out.data()};
      Run(v, JobId::ClipFloatTensorJob, &r, int32_t(fx.size()), host::RangePolicy::OneRange);
      for (size_t i = 0; i < fx.size(); ++i) {
        // The lower bound goes first and y feeds the upper one. A NaN input without a lower bound
        // stays NaN here and then becomes hi, if there is one.
        float y = std::isnan(lo) ? fx[i] : (fx[i] > lo ? fx[i] : lo);
        EXPECT_TRUE(SameResult(out[i], (std::isnan(hi) || y < hi) ? y : hi)) << fx[i] << " [" << lo << ", " << hi << "]";
      }
    }
    int32_t b = 2, lo = -1, hi = 5;
    std::vector<int32_t> mins(ix.size()), maxs(ix.size()), both(ix.size());
    BoundRecord rmin{ix.data(), &b, mins.data()}, rmax{ix.data(), &b, maxs.data()};
    // The integer record has the same layout as the float one; only the type behind the pointers
    // changes.
    RangeRecord rboth{ix.data(), &lo, &hi, both.data()};
    Run(v, JobId::ClipMinIntJob, &rmin, int32_t(ix.size()), host::RangePolicy::OneRange);
    Run(v, JobId::ClipMaxIntJob, &rmax, int32_t(ix.size()), host::RangePolicy::OneRange);
    Run(v, JobId::ClipIntTensorJob, &rboth, int32_t(ix.size()), host::RangePolicy::OneRange);
    for (size_t i = 0; i < ix.size(); ++i) {
      EXPECT_EQ(mins[i], std::max(ix[i], b));
      EXPECT_EQ(maxs[i], std::min(ix[i], b));
      // Lower bound first, then upper, as with floats. INT32_MIN and INT32_MAX among the inputs
      // end at -1 and 5, which also requires signed comparison.
      EXPECT_EQ(both[i], std::min(std::max(ix[i], lo), hi));
    }
  }
}

// ---------------------------------------------------------------- overlap rule on real jobs

// An output one element after the input: element i is the job applied i+1 times to input[0].
TEST_F(UnaryJobs, OutputOneElementAfterInputChainsTheJob) {
  for (const VariantPair& v : Variants())
    for (JobId id : {JobId::SquareFloatJob, JobId::SqrtJob, JobId::ExpJob}) {
      // The zeros past the first element show up a job that loads a block before storing: squaring
      // would then read 0 for the second element instead of the result just written.
      std::vector<float> buffer(80, 0.0f);
      buffer[0] = 1.0001f;
      UnaryRecord record{buffer.data(), buffer.data() + 1, 0, 0};
      // A single range is needed, since each element reads what the one before it wrote, and
      // separate ranges could run in another order.
      Run(v, id, &record, 70, host::RangePolicy::OneRange);
      float want = 1.0001f;
      for (int i = 0; i < 70; ++i) {
        // The reference repeats the chain with one running value. Squaring 1.0001 overflows to
        // infinity at the 20th step and stays there, while repeated square roots close in on 1.
        // Exp uses the routines of the variant under test, because a last-bit difference would be
        // carried into the following steps.
        want = id == JobId::SquareFloatJob ? want * want
               : id == JobId::SqrtJob       ? std::sqrt(want)
                                            : Exp(*v.math, want);
        ASSERT_TRUE(SameResult(buffer[i + 1], want)) << v.jobs->name << " job " << int(id) << " at " << i;
      }
    }
}

}  // namespace
