// The broadcast arithmetic jobs: out[i] = op(a, b) over the runs of the broadcast walk, with a
// always the element of A and b that of B, whichever of them is the constant one of a run.
// Integer arithmetic wraps in 32 bits; integer division has no vector form.
#include "job_kernels/tensor/broadcast/BroadcastJob.h"

namespace flare::FLARE_VARIANT {
using namespace broadcast;
using unary::AddInOrder;
using unary::IsNaN;
using unary::MulInOrder;
using unary::Pow;
using unary::Splat;

// ---------------------------------------------------------------- float and int arithmetic

// Sums and products take the first operand's NaN when both are NaN, whatever order the compiler
// picks for the instruction's operands.
FLARE_BROADCAST_JOB(AddFloatJob, float, float, float, 8, return AddInOrder(a, b);)
FLARE_BROADCAST_JOB(SubFloatJob, float, float, float, 8, return a - b;)
FLARE_BROADCAST_JOB(MulFloatJob, float, float, float, 8, return MulInOrder(a, b);)
FLARE_BROADCAST_JOB(DivFloatJob, float, float, float, 4, return a / b;)
FLARE_BROADCAST_JOB(AddIntJob, int32_t, int32_t, int32_t, 8, return WrapAdd(a, b);)
FLARE_BROADCAST_JOB(SubIntJob, int32_t, int32_t, int32_t, 8, return WrapSub(a, b);)
FLARE_BROADCAST_JOB(MulIntJob, int32_t, int32_t, int32_t, 8, return WrapMul(a, b);)
FLARE_BROADCAST_JOB(MinIntJob, int32_t, int32_t, int32_t, 8, return Sel(a < b, a, b);)
FLARE_BROADCAST_JOB(MaxIntJob, int32_t, int32_t, int32_t, 8, return Sel(a > b, a, b);)
// A NaN b is ignored; equal values (+0 against -0 too) give b.
FLARE_BROADCAST_JOB(MinFloatJob, float, float, float, 8, return Sel(IsNaN(b), a, Sel(a < b, a, b));)
FLARE_BROADCAST_JOB(MaxFloatJob, float, float, float, 8, return Sel(IsNaN(b), a, Sel(a > b, a, b));)

// ---------------------------------------------------------------- integer division

// A zero divisor would trap and a quotient of INT_MIN by -1 overflows (and traps too): a zero
// divisor gives 0, and -1 as divisor gives the wrapped negation with remainder 0.
namespace {
inline int32_t TruncQuotient(int32_t a, int32_t b) {
  if (b == 0) return 0;
  if (b == -1) return WrapSub(0, a);
  return a / b;
}
inline int32_t TruncRemainder(int32_t a, int32_t b) { return (b == 0 || b == -1) ? 0 : a % b; }
}  // namespace

FLARE_BROADCAST_JOB(DivIntJob, int32_t, int32_t, int32_t, 1, return TruncQuotient(a, b);)
FLARE_BROADCAST_JOB(FModIntJob, int32_t, int32_t, int32_t, 1, return TruncRemainder(a, b);)
// The remainder with the sign of the divisor. Moving a remainder of the other sign by one divisor
// is exact for every divisor; the written form ((a rem b) + b) rem b is equal to it only for
// divisors below 2^30 in magnitude, where the sum cannot wrap.
FLARE_BROADCAST_JOB(ModIntJob, int32_t, int32_t, int32_t, 1, {
  const int32_t r = TruncRemainder(a, b);
  return (r != 0 && (r ^ b) < 0) ? r + b : r;
})
FLARE_BROADCAST_JOB(FloorDivIntJob, int32_t, int32_t, int32_t, 1, {
  const int32_t q = TruncQuotient(a, b);
  return ((a ^ b) < 0 && TruncRemainder(a, b) != 0) ? q - 1 : q;
})

// ---------------------------------------------------------------- float division and remainders

namespace {
inline float Magnitude(float x) { return __builtin_bit_cast(float, __builtin_bit_cast(uint32_t, x) & 0x7fffffffu); }
// The remainder of the truncated division, with the quotient and the product in double precision.
inline float TruncatedModulo(float x, float y) {
  if (Magnitude(x) < Magnitude(y)) return x;
  const double X = x, Y = y;
  const double T = MathTruncD(X / Y);
  return static_cast<float>(X - T * Y);
}
inline float ModuloOfDivisorSign(float x, float y) { return TruncatedModulo(AddInOrder(TruncatedModulo(x, y), y), y); }
}  // namespace

FLARE_BROADCAST_JOB(DivTruncFloatJob, float, float, float, 4,
                    return EachLane(a / b, a, [](float t, float) { return MathTruncf(t); });)
FLARE_BROADCAST_JOB(FloorDivFloatJob, float, float, float, 4,
                    return EachLane(a / b, a, [](float t, float) { return MathFloorf(t); });)
FLARE_BROADCAST_JOB(FModFloatJob, float, float, float, 8, return EachLane(a, b, TruncatedModulo);)
FLARE_BROADCAST_JOB(ModFloatJob, float, float, float, 4, return EachLane(a, b, ModuloOfDivisorSign);)

// ---------------------------------------------------------------- powers, arc tangent, rectifier

FLARE_BROADCAST_JOB(PowIntJob, int32_t, int32_t, int32_t, 4, return TruncToInt(Pow(ToFloat(a), ToFloat(b)));)
FLARE_BROADCAST_JOB(PowIntFloatJob, int32_t, float, int32_t, 4, return TruncToInt(Pow(ToFloat(a), b));)
FLARE_BROADCAST_JOB(PowFloatJob, float, float, float, 8, return Pow(a, b);)
FLARE_BROADCAST_JOB(PowFloatIntJob, float, int32_t, float, 8, return Pow(a, ToFloat(b));)
FLARE_BROADCAST_JOB(Atan2Job, float, float, float, 8, return Atan2(a, b);)
FLARE_BROADCAST_JOB(PReluJob, float, float, float, 8, return Sel(a >= 0.0f, a, MulInOrder(b, a));)

// ---------------------------------------------------------------- weighted sum

// WeightedSumJobData: the arrays, then the two weights, then the descriptors 8 bytes further on.
struct WeightedSumJobData {
  const void* a;
  const void* b;
  void* output;
  float weightA;
  float weightB;
  BroadcastOperand operandA;
  BroadcastOperand operandB;
};
static_assert(sizeof(WeightedSumJobData) == 176 && offsetof(WeightedSumJobData, operandA) == 32 &&
              offsetof(WeightedSumJobData, operandB) == 104);

namespace {
// Two rounded products and one sum, never fused.
struct WeightedSumOp {
  using A = float;
  using B = float;
  using Out = float;
  static constexpr int kBlock = 8;
  const float* a;
  const float* b;
  float* out;
  const BroadcastOperand* da;
  const BroadcastOperand* db;
  float wa, wb;
  explicit WeightedSumOp(const void* jobData) {
    const WeightedSumJobData* d = static_cast<const WeightedSumJobData*>(jobData);
    a = static_cast<const float*>(d->a);
    b = static_cast<const float*>(d->b);
    out = static_cast<float*>(d->output);
    da = &d->operandA;
    db = &d->operandB;
    wa = d->weightA;
    wb = d->weightB;
  }
  template <class VA, class VB>
  VA F(VA x, VB y) const {
    return AddInOrder(MulInOrder(Splat<VA>(wa), x), MulInOrder(Splat<VB>(wb), y));
  }
};
}  // namespace

bool WeightedSumJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return RunBroadcastJob<WeightedSumOp>(jobData, ranges, jobIndex);
}

}  // namespace flare::FLARE_VARIANT
