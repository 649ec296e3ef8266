// The conversion, predicate and bit jobs, white-box, in both variants: stated results as tables,
// the half conversions through the player's functions, the half-word split and pack with their
// overlap tests, the disjointness rule of dequantisation, and the in-place flush of subnormals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "unary_job_fixture.h"

namespace {

using flare::JobId;
using host::JobHost;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

using mathtest::Bits;
using mathtest::FloatFromBits;
using unarytest::UnaryRecord;

// Keeps only the job table of each pair, as no test here compares against the math routines. The
// AVX2 table is present only when the processor can run it, so a loop over the list may run once.
std::vector<const flare::VariantTable*> Variants() {
  std::vector<const flare::VariantTable*> v;
  for (const unarytest::VariantPair& p : unarytest::Variants()) v.push_back(p.jobs);
  return v;
}

class ConversionJobs : public unarytest::JobFixture {
 protected:
  // Runs a job over `in`, repeated to fill vector blocks, and returns the first len(in) outputs.
  template <class In, class Out>
  static std::vector<Out> Apply(const flare::VariantTable& v, JobId id, const std::vector<In>& in, uint32_t p0 = 0,
                                uint32_t p1 = 0) {
    // Five copies put the same value at different places in blocks and ranges: a list of 7 becomes
    // 35 elements, cut at random by the fixture's default policy.
    std::vector<In> x;
    for (int r = 0; r < 5; ++r) x.insert(x.end(), in.begin(), in.end());
    std::vector<Out> out(x.size());
    UnaryRecord record{x.data(), out.data(), p0, p1};
    Run(v, id, &record, int32_t(x.size()));
    // Compares bytes, not values, so that a NaN matches its own copy and -0.0 differs from 0.0.
    // With 7 inputs, out[7] is held against out[0].
    for (size_t i = in.size(); i < x.size(); ++i) EXPECT_EQ(std::memcmp(&out[i], &out[i % in.size()], sizeof(Out)), 0);
    out.resize(in.size());
    return out;
  }
};

TEST_F(ConversionJobs, NumericConversionsGiveTheStatedResults) {
  for (const flare::VariantTable* v : Variants()) {
    // Fractions are cut toward zero, so -2.9 gives -2. NaN and values outside the int range give
    // INT32_MIN, for 3.0e9 as for -3.0e9; 2147483520 is the largest float below 2^31 and converts
    // exactly.
    EXPECT_EQ((Apply<float, int32_t>(*v, JobId::FloatToIntJob, {2.9f, -2.9f, 3.0e9f, -3.0e9f, kNaN, -0.5f, 2147483520.0f})),
              (std::vector<int32_t>{2, -2, INT32_MIN, INT32_MIN, INT32_MIN, 0, 2147483520}));
    // Results are held to the int range, so 1.0e10 gives 2^31. 2147483647.5 gives the same because
    // floats just below 2^31 are 128 apart.
    std::vector<float> d = Apply<double, float>(*v, JobId::DoubleToFloatJob, {1.0e10, -1.0e10, 1.5, 2147483647.5, 0.1});
    EXPECT_EQ(d, (std::vector<float>{2147483648.0f, -2147483648.0f, 1.5f, 2147483648.0f, 0.1f}));
    // Tested apart because NaN is unequal to itself, so a vector comparison would fail on it.
    EXPECT_TRUE(std::isnan(Apply<double, float>(*v, JobId::DoubleToFloatJob, {std::nan("")})[0]));
    // Halves round to even (2.5 to 2, 3.5 to 4), the ends clamp to 0 and 255, and NaN gives 0.
    EXPECT_EQ((Apply<float, uint8_t>(*v, JobId::QuantizeUInt8Job, {2.5f, 3.5f, -7.0f, 300.0f, kNaN, 254.5f, 0.49f},
                                      Bits(1.0f), 0)),
              (std::vector<uint8_t>{2, 4, 0, 255, 0, 254, 0}));
    // The zero point is added after dividing by the scale: -1 / 0.5 + 128 = 126, while 100 / 0.5 +
    // 128 = 328 clamps to 255.
    EXPECT_EQ((Apply<float, uint8_t>(*v, JobId::QuantizeUInt8Job, {1.0f, -1.0f, 100.0f}, Bits(0.5f), 128)),
              (std::vector<uint8_t>{130, 126, 255}));
    // Only the low byte of the zero point is read.
    EXPECT_EQ((Apply<uint8_t, float>(*v, JobId::DequantizeUInt8Job, {0, 255, 128, 129}, Bits(0.5f), 0xabcd0080u)),
              (std::vector<float>{-64.0f, 63.5f, 0.0f, 0.5f}));
    EXPECT_EQ((Apply<uint8_t, int32_t>(*v, JobId::BoolToIntJob, {0, 1, 2, 255})), (std::vector<int32_t>{0, 1, 1, 1}));
    EXPECT_EQ((Apply<uint8_t, int32_t>(*v, JobId::UInt8ToIntJob, {0, 127, 128, 255})),
              (std::vector<int32_t>{0, 127, 128, 255}));
    EXPECT_EQ((Apply<int8_t, int32_t>(*v, JobId::Int8ToIntJob, {0, 127, -128, -1})), (std::vector<int32_t>{0, 127, -128, -1}));
    EXPECT_EQ((Apply<uint16_t, int32_t>(*v, JobId::UInt16ToIntJob, {0, 32768, 65535})), (std::vector<int32_t>{0, 32768, 65535}));
    EXPECT_EQ((Apply<int16_t, int32_t>(*v, JobId::Int16ToIntJob, {0, -32768, -1, 32767})),
              (std::vector<int32_t>{0, -32768, -1, 32767}));
    EXPECT_EQ((Apply<uint32_t, int32_t>(*v, JobId::UInt32ToIntJob, {0, 0x7ffffffeu, 0x7fffffffu, 0x80000000u, 0xffffffffu})),
              (std::vector<int32_t>{0, 0x7ffffffe, INT32_MAX, INT32_MAX, INT32_MAX}));
    // The low 32 bits of 1 << 40 are zero, so cutting the value to 32 bits would give 0; the clamp
    // must look at the upper word too.
    EXPECT_EQ((Apply<uint64_t, int32_t>(*v, JobId::UInt64ToIntJob, {0, 5, 1ull << 40, 0x7ffffffeull, ~0ull})),
              (std::vector<int32_t>{0, 5, INT32_MAX, 0x7ffffffe, INT32_MAX}));
    EXPECT_EQ((Apply<int64_t, int32_t>(*v, JobId::Int64ToIntJob, {-(1ll << 40), 1ll << 40, -5, INT32_MIN, INT32_MAX})),
              (std::vector<int32_t>{INT32_MIN, INT32_MAX, -5, INT32_MIN, INT32_MAX}));
  }
}

TEST_F(ConversionJobs, PredicatesAndBitOperations) {
  // 0x7f800001 and 0xff800001 are NaNs one bit away from the infinities, and 3e38 is finite but
  // near the top of the range.
  const std::vector<float> x = {kInf, -kInf, kNaN, -kNaN, 0.0f, 1.0f, FloatFromBits(0x7f800001u), FloatFromBits(0xff800001u), 3e38f};
  for (const flare::VariantTable* v : Variants()) {
    EXPECT_EQ((Apply<float, int32_t>(*v, JobId::IsNaNJob, x)), (std::vector<int32_t>{0, 0, 1, 1, 0, 0, 1, 1, 0}));
    // Detect-negative byte at 16, detect-positive byte at 17.
    EXPECT_EQ((Apply<float, int32_t>(*v, JobId::IsInfJob, x, 0x0100)), (std::vector<int32_t>{1, 0, 0, 0, 0, 0, 0, 0, 0}));
    // p0 lies at offset 16, behind two 8-byte pointers, and is stored low byte first: 0x0001 sets
    // byte 16 and so reports -inf alone.
    EXPECT_EQ((Apply<float, int32_t>(*v, JobId::IsInfJob, x, 0x0001)), (std::vector<int32_t>{0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ((Apply<float, int32_t>(*v, JobId::IsInfJob, x, 0x0101)), (std::vector<int32_t>{1, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ((Apply<float, int32_t>(*v, JobId::IsInfJob, x, 0)), (std::vector<int32_t>(9, 0)));
  }
}

// The player's conversions are called once per element, ascending; the jobs add the flush and the
// clamp.
TEST_F(ConversionJobs, HalfConversionsThroughThePlayer) {
  for (const flare::VariantTable* v : Variants()) {
    // Infinities and 1e5 saturate to the largest finite half, 0x7bff or 0xfbff. Float subnormals
    // become +0, even the negative one.
    EXPECT_EQ((Apply<float, uint16_t>(*v, JobId::FloatToHalfJob,
                                      {kInf, -kInf, 1.0f, -2.0f, 1e5f, FloatFromBits(0x80000001u), FloatFromBits(0x007fffffu), 0.0f})),
              (std::vector<uint16_t>{0x7bff, 0xfbff, 0x3c00, 0xc000, 0x7bff, 0, 0, 0}));
    EXPECT_EQ((Apply<float, uint16_t>(*v, JobId::FloatToHalfJob, {kNaN})[0] & 0x7c00), 0x7c00);
    // The smallest half, 0x0001, is 2^-24, a normal float, so the real conversion yields no float
    // subnormals.
    std::vector<float> plain = Apply<uint16_t, float>(*v, JobId::HalfToFloatJob, {0x3c00, 0x8000, 0x0001, 0x8001, 0x7c00});
    EXPECT_EQ(plain, (std::vector<float>{1.0f, -0.0f, 0x1p-24f, -0x1p-24f, kInf}));
  }
}

// A player whose conversion answers float subnormals for two codes: the flush job turns them into
// +0.0 and leaves every other result, -0.0 included.
float SubnormalAnswers(uint16_t h) {
  if (h == 0x0001) return FloatFromBits(0x00000005u);
  if (h == 0x8001) return FloatFromBits(0x80400000u);
  return host::HalfToFloatBits(h);
}

TEST_F(ConversionJobs, HalfToFloatFlushClearsSubnormalResults) {
  // The slot is global and read by both variants. It needs no restoring, since SetUp binds it
  // again before the next test.
  flare::g_externalSlots[int(flare::External::HalfToFloat)] = reinterpret_cast<void*>(&SubnormalAnswers);
  for (const flare::VariantTable* v : Variants()) {
    std::vector<float> flushed = Apply<uint16_t, float>(*v, JobId::HalfToFloatFlushJob, {0x3c00, 0x8000, 0x0001, 0x8001, 0x0400});
    EXPECT_EQ(Bits(flushed[0]), Bits(1.0f));
    EXPECT_EQ(Bits(flushed[1]), 0x80000000u);
    EXPECT_EQ(Bits(flushed[2]), 0u);
    // Compared as bits because -0.0 equals 0.0 by value: the negative subnormal must lose its
    // sign, whereas the true -0.0 above keeps it.
    EXPECT_EQ(Bits(flushed[3]), 0u);
    EXPECT_EQ(flushed[4], 0x1p-14f);
    // The plain job hands the same two answers on unchanged, which shows that the flush belongs to
    // the other job and not to the conversion.
    std::vector<float> plain = Apply<uint16_t, float>(*v, JobId::HalfToFloatJob, {0x0001, 0x8001});
    EXPECT_EQ(Bits(plain[0]), 0x00000005u);
    EXPECT_EQ(Bits(plain[1]), 0x80400000u);
  }
}

TEST_F(ConversionJobs, FlushDenormalsTouchesOnlySubnormals) {
  // 0x00800000 is the smallest normal float and 0x807fffff the largest negative subnormal, so the
  // two sides of the limit are both covered.
  const std::vector<uint32_t> x = {0x80000000u, 0x00800000u, 0x00000001u, 0x807fffffu, 0x3f800000u, 0x7fc00000u, 0x0u, 0x80000001u};
  const std::vector<uint32_t> want = {0x80000000u, 0x00800000u, 0u, 0u, 0x3f800000u, 0x7fc00000u, 0u, 0u};
  for (const flare::VariantTable* v : Variants()) {
    std::vector<uint32_t> data;
    for (int r = 0; r < 9; ++r) data.insert(data.end(), x.begin(), x.end());
    // The record of this job is a lone data pointer, so the address of the variable is what Run
    // receives.
    uint32_t* record = data.data();
    Run(*v, JobId::FlushDenormalsJob, &record, int32_t(data.size()));
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], want[i % want.size()]) << i;
  }
}

// The order and size of the fields are what the job reads: high sits at offset 24, behind a word
// the job leaves alone. The tests fill that word with differing values.
struct SplitRecord {
  const uint32_t* input;
  uint32_t* low;
  uint64_t unread;
  uint32_t* high;
};
struct PackRecord {
  const int32_t* low;
  uint64_t unread0;
  const int32_t* high;
  uint64_t unread1;
  int32_t* output;
};

TEST_F(ConversionJobs, SplitAndPackHalfWords) {
  for (const flare::VariantTable* v : Variants()) {
    // 37 is no multiple of 4 or 8, so elements are left over after whole blocks.
    std::vector<uint32_t> in(37), low(37), high(37);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0x12345678u + uint32_t(i) * 0x10003u;
    SplitRecord split{in.data(), low.data(), 0xdeadbeefdeadbeefull, high.data()};
    Run(*v, JobId::SplitHalfWordsJob, &split, 37);
    // Each half goes into the low mantissa bits of 1.0f (0x3f800000), so 0x12345678 splits into
    // 0x3f805678 and 0x3f801234.
    EXPECT_EQ(low[0], 0x3f805678u);
    EXPECT_EQ(high[0], 0x3f801234u);
    for (size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(low[i], 0x3f800000u | (in[i] & 0xffff));
      ASSERT_EQ(high[i], 0x3f800000u | (in[i] >> 16));
    }
    // Bits above the low 16 must drop out of both inputs: the last pair, 0x10001 and 7, packs to
    // 0x00010007.
    std::vector<int32_t> lo = {0x5678, -1, 0x10000, 7}, hi = {0x1234, 0x7fff, -1, 0x10001}, out(4);
    for (int r = 0; r < 3; ++r) lo.insert(lo.end(), lo.begin(), lo.begin() + 4), hi.insert(hi.end(), hi.begin(), hi.begin() + 4);
    out.resize(lo.size());
    PackRecord pack{lo.data(), 0, hi.data(), 0, out.data()};
    Run(*v, JobId::PackHalfWordsJob, &pack, int32_t(lo.size()));
    for (size_t i = 0; i < lo.size(); ++i)
      ASSERT_EQ(uint32_t(out[i]), (uint32_t(hi[i]) << 16) | (uint32_t(lo[i]) & 0xffff)) << i;
  }
}

// When the high output starts one word after the low output, each element's low word overwrites the
// previous element's high word: the one-at-a-time result, which a block (all low words, then all
// high words) would not give.
TEST_F(ConversionJobs, SplitHalfWordsOverlapGivesTheOneAtATimeResult) {
  for (const flare::VariantTable* v : Variants()) {
    std::vector<uint32_t> in(40), out(48, 0);
    for (size_t i = 0; i < in.size(); ++i) in[i] = (uint32_t(i + 100) << 16) | uint32_t(i);
    SplitRecord split{in.data(), out.data(), 0, out.data() + 1};
    // One range is required, as the result depends on elements being written in ascending order.
    Run(*v, JobId::SplitHalfWordsJob, &split, 40, host::RangePolicy::OneRange);
    for (size_t i = 0; i < 40; ++i) ASSERT_EQ(out[i], 0x3f800000u | i) << i;
    // The last high word, 39 + 100 = 139, survives because no later element writes over it.
    EXPECT_EQ(out[40], 0x3f800000u | 139);
  }
}

// Overlapping input bytes and output floats: element by element, so that an element reads the byte
// that the float of an earlier element has overwritten, as a block would not.
TEST_F(ConversionJobs, DequantizeOverlapRunsElementByElement) {
  for (const flare::VariantTable* v : Variants()) {
    alignas(16) uint8_t buffer[512], expected[512];
    for (int i = 0; i < 512; ++i) buffer[i] = expected[i] = uint8_t(i * 7);
    // Output floats cover bytes 160 to 319 and input bytes 192 to 231. Element 10 writes bytes 200
    // to 203, so element 11, which reads byte 203, is the first to see an overwritten input.
    UnaryRecord record{buffer + 192, buffer + 160, Bits(1.0f), 0};
    Run(*v, JobId::DequantizeUInt8Job, &record, 40, host::RangePolicy::OneRange);
    for (int i = 0; i < 40; ++i) {
      float f = float(expected[192 + i]);
      std::memcpy(expected + 160 + 4 * i, &f, 4);
    }
    // Comparing the whole buffer also catches writes outside the 160 output bytes.
    ASSERT_EQ(std::memcmp(buffer, expected, 512), 0) << v->name;
  }
}

}  // namespace
