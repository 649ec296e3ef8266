// The element-wise jobs that change an element's type or encoding, the predicates, bitwise not, the
// 16-bit half-word split and pack, and the in-place flush of subnormal floats.
#include "job_kernels/tensor/unary/UnaryLanes.h"

namespace flare::FLARE_VARIANT {

namespace {
// The tests below work on the bits because, with the processor's denormals-are-zero mode on, a
// float comparison sees a subnormal as zero.
inline uint32_t FloatBits(float x) { return __builtin_bit_cast(uint32_t, x); }
inline bool IsSubnormal(float x) {
  const uint32_t b = FloatBits(x);
  // The first mask keeps the exponent field, the second drops the sign, so neither zero counts:
  // 0x80000001 is subnormal, 0x80000000 is not.
  return (b & 0x7f800000u) == 0 && (b & 0x7fffffffu) != 0;
}

// An element-wise operation of the UnaryJobData record with input type In and output type Out,
// given by one expression of x (and the parameters p0, p1 read once per range).
template <class In, class Out, class Derived>
struct ConvertOp : ElementwiseOp<In, Out, Derived> {
  const In* input;
  Out* output;
  // A copy of the whole record, which lets an expression name data.parameter0 or data.parameter1
  // and pick the float or the integer view of it.
  UnaryJobData data;
  explicit ConvertOp(const void* jobData) : data(*static_cast<const UnaryJobData*>(jobData)) {
    // Assigned in the body, not in the initialiser list: members are initialised in declaration
    // order, so data is not yet filled in when input and output get their turn.
    input = static_cast<const In*>(data.input);
    output = static_cast<Out*>(data.output);
  }
};
// The expression becomes the body of One, and a longer one is written as a lambda called on the
// spot. It is a single macro argument, and braces do not protect commas: a comma outside
// parentheses would split it.
#define FLARE_CONVERT_OP(name, In, Out, expression) \
  struct name##Op : ConvertOp<In, Out, name##Op> {   \
    using ConvertOp::ConvertOp;                      \
    Out One(In x) const { return expression; }       \
  };

// The player converts half values; each result is stored before the next call.
FLARE_CONVERT_OP(HalfToFloatJob, uint16_t, float, HalfToFloat(x))
FLARE_CONVERT_OP(HalfToFloatFlushJob, uint16_t, float, [&] {
  const float y = HalfToFloat(x);
  // The replacement is +0.0 for either sign, so a negative subnormal loses its sign here.
  return IsSubnormal(y) ? 0.0f : y;
}())
FLARE_CONVERT_OP(FloatToHalfJob, float, uint16_t, [&]() -> uint16_t {
  if (IsSubnormal(x)) return 0;
  // 65504 is the largest finite half value. Clamping first keeps large inputs finite: 1e6 and
  // +infinity both become 65504, and -infinity becomes -65504.
  const float c = x < -65504.0f ? -65504.0f : (x > 65504.0f ? 65504.0f : x);  // NaN passes unclamped
  return FloatToHalf(c);
}())
FLARE_CONVERT_OP(DoubleToFloatJob, double, float,
                 x < -2147483648.0 ? -2147483648.0f : (x > 2147483647.0 ? 2147483648.0f : static_cast<float>(x)))
// The truncating conversion instruction gives INT_MIN for NaN and out-of-range values.
FLARE_CONVERT_OP(FloatToIntJob, float, int32_t, _mm_cvttss_si32(_mm_set_ss(x)))
FLARE_CONVERT_OP(IntToFloatJob, int32_t, float, static_cast<float>(x))
FLARE_CONVERT_OP(QuantizeUInt8Job, float, uint8_t, [&]() -> uint8_t {
  // Rounds the quotient first and adds the zero point after. With a scale of 0.5 and a zero point
  // of 10, x = 3.3 gives 6.6, then 7, then 17, while x = 200 gives 410 and is cut to 255.
  float q = MathRintf(x / data.parameter0.f) + static_cast<float>(data.parameter1.i);
  // The q != q test sends a NaN to 0, such as the one from 0 / 0 with a zero scale. Both bounds
  // have to be applied before the cast below, which is undefined for a float outside the integer's
  // range.
  if (q != q || q < 0.0f) q = 0.0f;
  if (q > 255.0f) q = 255.0f;
  return static_cast<uint8_t>(static_cast<int32_t>(q));
}())
FLARE_CONVERT_OP(DequantizeUInt8Job, uint8_t, float,
                 static_cast<float>(int32_t(x) - int32_t(static_cast<uint8_t>(data.parameter1.i))) * data.parameter0.f)
FLARE_CONVERT_OP(BoolToIntJob, uint8_t, int32_t, x != 0 ? 1 : 0)
FLARE_CONVERT_OP(UInt8ToIntJob, uint8_t, int32_t, x)
FLARE_CONVERT_OP(Int8ToIntJob, int8_t, int32_t, x)
FLARE_CONVERT_OP(UInt16ToIntJob, uint16_t, int32_t, x)
FLARE_CONVERT_OP(Int16ToIntJob, int16_t, int32_t, x)
FLARE_CONVERT_OP(UInt32ToIntJob, uint32_t, int32_t, x < 0x7fffffffu ? static_cast<int32_t>(x) : INT32_MAX)
FLARE_CONVERT_OP(UInt64ToIntJob, uint64_t, int32_t, x < 0x7fffffffull ? static_cast<int32_t>(x) : INT32_MAX)
FLARE_CONVERT_OP(Int64ToIntJob, int64_t, int32_t,
                 x < INT32_MIN ? INT32_MIN : (x > INT32_MAX ? INT32_MAX : static_cast<int32_t>(x)))
FLARE_CONVERT_OP(IsInfJob, float, int32_t,
                 ((FloatBits(x) == 0xff800000u && reinterpret_cast<const uint8_t*>(&data.parameter0)[0]) ||
                  (FloatBits(x) == 0x7f800000u && reinterpret_cast<const uint8_t*>(&data.parameter0)[1]))
                     ? 1
                     : 0)
FLARE_CONVERT_OP(IsNaNJob, float, int32_t, (FloatBits(x) & 0x7fffffffu) > 0x7f800000u ? 1 : 0)
FLARE_CONVERT_OP(BitwiseNotJob, int32_t, int32_t, ~x)
FLARE_CONVERT_OP(LogicalNotJob, int32_t, int32_t, x == 0 ? 1 : 0)
#undef FLARE_CONVERT_OP

// The conversions between float and int in blocks: the same instructions on four (eight) lanes.
template <class Base, class From, class To, auto Convert4, auto Convert8>
struct ConvertBlocks : Base {
  using Base::Base;
  // Converts N elements, N being a multiple of 4; a remainder would be left out by the N / 4
  // count. Single elements still go through the One of Base, so the lane functions must agree with
  // it on each input, NaN and out-of-range values included.
  template <int N>
  void Block(const From* in, To* out) const {
#if FLARE_MATH_AVX2
    if constexpr (N % 8 == 0) {
      __m256i v[N / 8];
      // The whole block is loaded before the first store, so an output that overlaps the input
      // inside this block cannot change what is read.
      for (int k = 0; k < N / 8; ++k) v[k] = Convert8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8 * k)));
      for (int k = 0; k < N / 8; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * k), v[k]);
      return;
    }
#endif
    // Reached when N is not a multiple of 8, and for each N in a build without AVX2, where a block
    // of 8 takes two registers.
    __m128i v[N / 4];
    for (int k = 0; k < N / 4; ++k) v[k] = Convert4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * k)));
    for (int k = 0; k < N / 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), v[k]);
  }
};
// ConvertBlocks moves integer registers in both directions, so the casts here only relabel the
// bits and the middle instruction converts. It truncates toward zero: 2.9 gives 2 and -2.9 gives
// -2.
inline __m128i Truncate4(__m128i x) { return _mm_cvttps_epi32(_mm_castsi128_ps(x)); }
inline __m128i ToFloat4(__m128i x) { return _mm_castps_si128(_mm_cvtepi32_ps(x)); }
#if FLARE_MATH_AVX2
inline __m256i Truncate8(__m256i x) { return _mm256_cvttps_epi32(_mm256_castsi256_ps(x)); }
inline __m256i ToFloat8(__m256i x) { return _mm256_castps_si256(_mm256_cvtepi32_ps(x)); }
#else
// Placeholders that give the Convert8 template parameter something to bind to; the code that calls
// it is compiled for AVX2 alone.
constexpr int Truncate8 = 0, ToFloat8 = 0;
#endif
using FloatToIntBlocks = ConvertBlocks<FloatToIntJobOp, float, int32_t, Truncate4, Truncate8>;
using IntToFloatBlocks = ConvertBlocks<IntToFloatJobOp, int32_t, float, ToFloat4, ToFloat8>;

constexpr intptr_t kEightWindow = ScheduleOf<BlockClass::Eight, kWideVariant>().window;
// True when the output starts 1 to kEightWindow bytes after the input. Elements taken one by one
// would then overwrite input still to be read, while a block reads it beforehand, and the results
// differ. With a gap of 4 bytes, storing word i replaces input word i + 1. A gap of zero or less
// is harmless to the order, since a store then lands on words already read.
inline bool StartsWithinBlock(const void* output, const void* input) {
  const intptr_t gap = reinterpret_cast<const char*>(output) - reinterpret_cast<const char*>(input);
  return gap >= 1 && gap <= kEightWindow;
}
}  // namespace

// Variadic because the template arguments contain commas; they are handed on to RunElementwise as
// written.
#define FLARE_CONVERT_JOB(name, ...)                                                         \
  bool name(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {      \
    return RunElementwise<__VA_ARGS__>(jobData, ranges, jobIndex);                          \
  }
// DequantizeUInt8Job is written out below instead of listed here, since it chooses its block class
// anew for each range.
FLARE_CONVERT_JOB(HalfToFloatJob, BlockClass::One, HalfToFloatJobOp)
FLARE_CONVERT_JOB(HalfToFloatFlushJob, BlockClass::One, HalfToFloatFlushJobOp)
FLARE_CONVERT_JOB(FloatToHalfJob, BlockClass::One, FloatToHalfJobOp)
FLARE_CONVERT_JOB(DoubleToFloatJob, BlockClass::One, DoubleToFloatJobOp)
FLARE_CONVERT_JOB(FloatToIntJob, BlockClass::Eight, FloatToIntBlocks)
FLARE_CONVERT_JOB(IntToFloatJob, BlockClass::Eight, IntToFloatBlocks)
FLARE_CONVERT_JOB(QuantizeUInt8Job, BlockClass::Four, QuantizeUInt8JobOp, kWideVariant, false)
FLARE_CONVERT_JOB(BoolToIntJob, BlockClass::Eight, BoolToIntJobOp, kWideVariant, false)
FLARE_CONVERT_JOB(UInt8ToIntJob, BlockClass::Eight, UInt8ToIntJobOp, kWideVariant, false)
FLARE_CONVERT_JOB(Int8ToIntJob, BlockClass::Eight, Int8ToIntJobOp, kWideVariant, false)
FLARE_CONVERT_JOB(UInt16ToIntJob, BlockClass::Eight, UInt16ToIntJobOp, kWideVariant, false)
FLARE_CONVERT_JOB(Int16ToIntJob, BlockClass::Eight, Int16ToIntJobOp, kWideVariant, false)
FLARE_CONVERT_JOB(UInt32ToIntJob, BlockClass::Eight, UInt32ToIntJobOp, kWideVariant, false)
FLARE_CONVERT_JOB(UInt64ToIntJob, BlockClass::Four, UInt64ToIntJobOp, kWideVariant, false)
FLARE_CONVERT_JOB(Int64ToIntJob, BlockClass::One, Int64ToIntJobOp)
FLARE_CONVERT_JOB(IsInfJob, BlockClass::One, IsInfJobOp)
FLARE_CONVERT_JOB(IsNaNJob, BlockClass::Eight, IsNaNJobOp)
FLARE_CONVERT_JOB(BitwiseNotJob, BlockClass::Eight, BitwiseNotJobOp)
FLARE_CONVERT_JOB(LogicalNotJob, BlockClass::Eight, LogicalNotJobOp)
#undef FLARE_CONVERT_JOB

// Vector blocks only when the input bytes and the output floats of the range are disjoint.
bool DequantizeUInt8Job(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, jobIndex, &begin, &end)) {
    // An empty range is skipped before the record is read or a pointer formed; the loop goes on to
    // ask for the next one.
    if (begin >= end) continue;
    const DequantizeUInt8JobOp op(jobData);
    // Compared as integers, since ordering pointers into different arrays is unspecified. The two
    // spans differ in size, one byte against four per element: range 16..32 covers input bytes
    // 16..31 and output bytes 64..127.
    const uintptr_t inFirst = reinterpret_cast<uintptr_t>(op.input + begin);
    const uintptr_t inLast = reinterpret_cast<uintptr_t>(op.input + end);
    const uintptr_t outFirst = reinterpret_cast<uintptr_t>(op.output + begin);
    const uintptr_t outLast = reinterpret_cast<uintptr_t>(op.output + end);
    // The ends are exclusive, so spans that merely touch count as disjoint. The test covers this
    // range alone, and another range of the same job may go the other way.
    if (inLast <= outFirst || outLast <= inFirst)
      ProcessElementwiseRange<BlockClass::Eight, kWideVariant, false>(op, begin, end);
    else
      ProcessElementwiseRange<BlockClass::One>(op, begin, end);
  }
  return false;
}

// Subnormals become +0.0; every other element is left unwritten.
bool FlushDenormalsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, jobIndex, &begin, &end)) {
    if (begin >= end) continue;
    uint32_t* data = *static_cast<uint32_t* const*>(jobData);
    // The masks are those of IsSubnormal, applied to the stored words without a float load. -0.0
    // fails the second test and keeps its sign.
    for (int32_t i = begin; i < end; ++i)
      if ((data[i] & 0x7f800000u) == 0 && (data[i] & 0x7fffffffu) != 0) data[i] = 0;
  }
  return false;
}

// SplitHalfWordsJob: input at 0, low output at 8, high output at 24. Each output word is 1.0's bits
// with one half word of the input in the mantissa; the low output is written first.
struct SplitHalfWordsJobData {
  const uint32_t* input;
  uint32_t* low;
  // Holds the eight bytes at offset 16 so that high lands at 24; removing it breaks the record's
  // layout.
  uint64_t unread;
  uint32_t* high;
};
static_assert(offsetof(SplitHalfWordsJobData, high) == 24);

// Sixteen bits fit in the 23-bit mantissa, so each output is a normal float from 1.0 to just under
// 1.0078125. Input 0x00030005 gives low 0x3f800005 and high 0x3f800003, and PackHalfWordsJob turns
// that pair back into 0x00030005.
bool SplitHalfWordsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, jobIndex, &begin, &end)) {
    if (begin >= end) continue;
    const SplitHalfWordsJobData d = *static_cast<const SplitHalfWordsJobData*>(jobData);
    // The outputs are checked against each other too, because a block writes its eight low words
    // before its high ones. If high starts one word after low, high[i] and low[i + 1] share an
    // address: one by one the low word is written last and stays, in a block the high word would.
    const bool blocks = end - begin >= 8 && !StartsWithinBlock(d.low, d.input) &&
                        !StartsWithinBlock(d.high, d.input) && !StartsWithinBlock(d.high, d.low);
    int32_t i = begin;
    if (blocks) {
      for (; end - i >= 8; i += 8) {
        uint32_t x[8];
        // Both outputs are computed from this copy, so low may be the input array itself without
        // spoiling the high halves.
        for (int k = 0; k < 8; ++k) x[k] = d.input[i + k];
        for (int k = 0; k < 8; ++k) d.low[i + k] = 0x3f800000u | (x[k] & 0xffffu);
        for (int k = 0; k < 8; ++k) d.high[i + k] = 0x3f800000u | (x[k] >> 16);
      }
    }
    // Takes the last few elements after the blocks, or the whole range when blocks is false.
    for (; i < end; ++i) {
      const uint32_t x = d.input[i];
      d.low[i] = 0x3f800000u | (x & 0xffffu);
      d.high[i] = 0x3f800000u | (x >> 16);
    }
  }
  return false;
}

// PackHalfWordsJob: low input at 0, high input at 16, output at 32.
struct PackHalfWordsJobData {
  const int32_t* low;
  uint64_t unread0;
  const int32_t* high;
  uint64_t unread1;
  int32_t* output;
};
static_assert(offsetof(PackHalfWordsJobData, output) == 32);

bool PackHalfWordsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, jobIndex, &begin, &end)) {
    if (begin >= end) continue;
    const PackHalfWordsJobData d = *static_cast<const PackHalfWordsJobData*>(jobData);
    const bool blocks =
        end - begin >= 8 && !StartsWithinBlock(d.output, d.low) && !StartsWithinBlock(d.output, d.high);
    // The mask keeps the sign bits of a negative lo out of the upper half, and the shift drops the
    // upper half of hi: lo = -1 with hi = 2 gives 0x0002ffff. The shift is done unsigned so that
    // bits can leave at the top without signed overflow.
    auto pack = [](int32_t lo, int32_t hi) {
      return static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xffffu));
    };
    int32_t i = begin;
    if (blocks) {
      for (; end - i >= 8; i += 8) {
        int32_t lo[8], hi[8];
        // Both inputs are read for the whole block before the first store, which lets the output
        // be the same array as either of them.
        for (int k = 0; k < 8; ++k) lo[k] = d.low[i + k], hi[k] = d.high[i + k];
        for (int k = 0; k < 8; ++k) d.output[i + k] = pack(lo[k], hi[k]);
      }
    }
    for (; i < end; ++i) d.output[i] = pack(d.low[i], d.high[i]);
  }
  return false;
}

}  // namespace flare::FLARE_VARIANT
