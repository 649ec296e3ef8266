// The broadcast jobs, white-box in both variants on 8 workers: the walk over operand descriptors
// (offsets checked against the mixed-radix digits of each index), every arithmetic, comparison and
// logic job against its formula for all pairs of a value list in the three run cases, the stated
// special values and the mended integer division rows, and the select job.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using mathtest::Bits;
using mathtest::FloatFromBits;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------- records and descriptors

struct Operand {
  // Axes run innermost first, and entries from rank to 7 are unused. The strides are not plain
  // per-axis steps: each holds the extra move made when the axis below it wraps, as Describe
  // derives them.
  int32_t shape[8];
  int32_t strides[8];
  int32_t rank;
  int32_t reserved;
};
// Run hands the jobs the address of this record, so the field order is a contract with them. Three
// 8-byte pointers come first, then two 72-byte operands: 24 + 144 = 168 bytes with no hidden
// padding.
struct BinaryRecord {
  const void* a;
  const void* b;
  void* output;
  Operand A, B;
};
static_assert(sizeof(Operand) == 72 && sizeof(BinaryRecord) == 168);

// An operand laid over the output: its factorisation (innermost first) and the step per axis.
struct Layout {
  // The product of the extents must equal the element count of the run. OffsetAt takes each digit
  // modulo its extent, so a smaller product would silently wrap the outermost axis back to its
  // start.
  std::vector<int32_t> shape;
  std::vector<int32_t> steps;
};
// Turns absolute steps into carry strides. A walk that has just finished axis k-1 stands
// shape[k-1] * steps[k-1] beyond where that axis began, so the stride of axis k takes this back
// before adding its own step. For shape {3, 4, 5} with steps {1, 0, 3} the strides are 1, 0 - 3 *
// 1 = -3 and 3 - 4 * 0 = 3. Going from index 11 (offset 2) to 12 adds 1, then -3, then 3, and
// arrives at offset 3.
Operand Describe(const Layout& l) {
  Operand d{};
  d.rank = int32_t(l.shape.size());
  d.reserved = 0x5a5a5a5a;
  for (int k = 0; k < d.rank; ++k) {
    d.shape[k] = l.shape[k];
    // Axis 0 has nothing below it to take back, so its stride is the step itself; the test also
    // keeps shape[k - 1] from being read at k = 0.
    d.strides[k] = k == 0 ? l.steps[0] : l.steps[k] - l.shape[k - 1] * l.steps[k - 1];
  }
  for (int k = d.rank; k < 8; ++k) d.shape[k] = d.strides[k] = 0x7fff0000;  // never read
  return d;
}
// The operand's element offset at output index i: its digits in its shape times the steps.
int64_t OffsetAt(const Layout& l, int64_t i) {
  // Peels digits off innermost first. With shape {3, 4, 5} and steps {1, 0, 3}, index 31 has
  // digits 1, 2 and 2, which gives 1 * 1 + 2 * 0 + 2 * 3 = 7. This works from the index alone and
  // never uses the carry strides, so it is an independent check of Describe as well as of the
  // jobs.
  int64_t off = 0;
  for (size_t k = 0; k < l.shape.size(); ++k) {
    off += (i % l.shape[k]) * l.steps[k];
    i /= l.shape[k];
  }
  return off;
}

class BroadcastJobs : public tensortest::TensorJobs {};

// ---------------------------------------------------------------- the walk

struct WalkCase {
  // The extents of a and of b must each multiply to n, although the two may be cut up differently:
  // 48 elements are 8 by 6 for one operand and 6 by 8 for the other in one of the cases.
  const char* name;
  int32_t n;
  Layout a, b;
};
const WalkCase kWalkCases[] = {
    // 4 rows of 3 columns: A full, a row broadcast over the rows (carry stride -3), a column
    // broadcast along each row (A constant along runs), a single value.
    {"both full", 12, {{12}, {1}}, {{12}, {1}}},
    {"A a row", 12, {{3, 4}, {1, 0}}, {{12}, {1}}},
    {"A a column", 12, {{3, 4}, {0, 1}}, {{12}, {1}}},
    {"A one value", 12, {{12}, {0}}, {{12}, {1}}},
    {"B a row", 12, {{12}, {1}}, {{3, 4}, {1, 0}}},
    {"B a column", 12, {{12}, {1}}, {{3, 4}, {0, 1}}},
    // A run that ends a row and a plane at once carries through two axes.
    {"two-axis carry", 60, {{3, 4, 5}, {1, 0, 3}}, {{60}, {1}}},
    {"rank 1 against rank 3", 60, {{60}, {1}}, {{2, 6, 5}, {0, 1, 6}}},
    // Row ends of A inside rows of B and the reverse.
    {"rows of 8 against rows of 6", 48, {{8, 6}, {1, 8}}, {{6, 8}, {1, 0}}},
    // Read backwards along the rows of a plane, from the end of the array.
    {"negative steps", 40, {{4, 10}, {1, -4}}, {{5, 8}, {1, 5}}},
    {"long rows, one-value B", 301, {{301}, {1}}, {{301}, {0}}},
    {"long rows, one-value A", 301, {{301}, {0}}, {{7, 43}, {1, 7}}},
    // Outside what a player sends: both operands one value along the rows. Each is read at its
    // own offset only, never past its single element.
    {"both one value per row", 40, {{10, 4}, {0, 1}}, {{20, 2}, {0, 1}}},
};

// Operand storage covering every offset a layout reaches; returns the pointer of offset 0.
const float* Fill(const Layout& l, int32_t n, std::vector<float>& storage, float base) {
  // Both bounds start at 0 because index 0 has offset 0 in any layout. With negative steps lo
  // drops below that: shape {4, 10} with steps {1, -4} reaches from -36 to 3, so 40 floats are
  // stored and offset 0 lies 36 elements in. The returned pointer aims into storage and holds only
  // while the vector is not resized.
  int64_t lo = 0, hi = 0;
  for (int64_t i = 0; i < n; ++i) lo = std::min(lo, OffsetAt(l, i)), hi = std::max(hi, OffsetAt(l, i));
  storage.resize(size_t(hi - lo + 1));
  // Multiples of 0.5 of this size are exact in float and so are their differences, which lets the
  // walk test compare with plain equality. Each offset also gets a value of its own, so reading a
  // neighbouring element changes the result.
  for (size_t k = 0; k < storage.size(); ++k) storage[k] = base + float(k) * 0.5f;
  return storage.data() - lo;
}

TEST_F(BroadcastJobs, WalkReadsEachOperandAtItsDigitsForEverySplit) {
  for (const WalkCase& c : kWalkCases) {
    std::vector<float> sa, sb;
    const float* a = Fill(c.a, c.n, sa, 1000.0f);
    const float* b = Fill(c.b, c.n, sb, 3.0f);
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        // Nine guard elements follow the n results. A holds at least 1000 and B at most 3 + 300 *
        // 0.5 = 153, so no difference can equal the negative fill value, and a store past the end
        // of out shows up in the check after the loop.
        std::vector<float> out(size_t(c.n) + 9, -12345.0f);
        std::vector<int32_t> greater(size_t(c.n) + 9, 77);
        BinaryRecord sub{a, b, out.data(), Describe(c.a), Describe(c.b)};
        // The operands trade places here, so each layout is walked once in the A slot and once in
        // the B slot, through a job whose output is an integer instead of a float.
        BinaryRecord gt{b, a, greater.data(), Describe(c.b), Describe(c.a)};
        Run(v, JobId::SubFloatJob, &sub, c.n, s);
        Run(v, JobId::GreaterFloatJob, &gt, c.n, s);
        for (int32_t i = 0; i < c.n; ++i) {
          // The expected operands come from OffsetAt on the plain layouts, not from the
          // descriptors the job was given. Negative offsets are valid, since Fill returned the
          // address of offset 0 inside the storage.
          const float x = a[OffsetAt(c.a, i)], y = b[OffsetAt(c.b, i)];
          ASSERT_EQ(out[i], x - y) << c.name << " " << tensortest::Describe(v, s) << " at " << i;
          ASSERT_EQ(greater[i], y > x ? 1 : 0) << c.name << " " << tensortest::Describe(v, s) << " at " << i;
        }
        for (size_t i = size_t(c.n); i < out.size(); ++i) ASSERT_EQ(out[i], -12345.0f) << c.name << " wrote past the end";
      }
  }
}

// The worked example: index 7 (row 2, column 1) reads A, a row of 3, at offset 1.
TEST_F(BroadcastJobs, WorkedExampleIndexSevenReadsOffsetOne) {
  const float a[3] = {10, 20, 30};
  // B is all zeros, so each sum is simply the element of A that was read. Index 7 has digits 7 % 3
  // = 1 and 7 / 3 = 2, and with steps {1, 0} the row digit adds nothing.
  std::vector<float> b(12, 0.0f), out(12);
  BinaryRecord r{a, b.data(), out.data(), Describe({{3, 4}, {1, 0}}), Describe({{12}, {1}})};
  // The row step is 0 and the three column steps amount to 3, so the carry is 0 - 3 = -3 and each
  // new row starts again at element 0.
  EXPECT_EQ(r.A.strides[1], -3);
  for (const VariantPair& v : Variants())
    for (const Split& s : Splits()) {
      Run(v, JobId::AddFloatJob, &r, 12, s);
      EXPECT_EQ(out[7], 20.0f) << tensortest::Describe(v, s);
    }
}

// ---------------------------------------------------------------- every job against its formula

using Routines = mathtest::Variant;
enum class Types { FFF, III, IFI, FIF, FFI };  // A, B, output
// One row of the job table. The types say which value list feeds each operand and how the output
// is compared, so they must agree with the macro that wraps the formula.
struct BinaryJob {
  const char* name;
  JobId id;
  Types types;
  // True where the result does not depend on the variant's own math routines. It is false for the
  // four power jobs and Atan2, whose expected bits come from the routine of the variant under test
  // and may differ between variants.
  bool variantsAgree;
  // Operands and result travel as raw 32-bit patterns, so one signature serves int and float jobs.
  // The first argument is the variant whose scalar math routines the formula may call.
  std::function<uint32_t(const Routines&, uint32_t, uint32_t)> ref;
};

// Looks up the scalar routine of the same variant the job ran in. The job is therefore held to its
// own variant's power function, not to the standard library, whose last bits may differ.
float Pow(const Routines& m, float x, float y) { return mathtest::FindFloat(m, "MathPow")->scalar2(x, y); }
float Atan2(const Routines& m, float y, float x) { return mathtest::FindFloat(m, "MathAtan2")->scalar2(y, x); }
// NaN and values outside the int range give INT_MIN. The test has to precede the cast, which is
// undefined for such values in C++. The upper bound is excluded because 2147483648.0f is exactly
// 2^31, one more than INT_MAX, while -2^31 itself converts normally.
int32_t ToInt(float x) { return (std::isnan(x) || x < -2147483648.0f || x >= 2147483648.0f) ? INT_MIN : int32_t(x); }
// Keeps the low 32 bits of a result computed in 64, where the sums and products of two ints cannot
// overflow. INT_MAX + 1 becomes 0x80000000 and so INT_MIN; 65536 * 65536 is 2^32 and becomes 0.
int32_t Wrap(int64_t x) { return int32_t(uint32_t(uint64_t(x))); }
// The remainder of the truncated division, from the formula: double quotient, product and difference.
float TMod(float x, float y) {
  // The dividend comes back untouched, which keeps its sign when it is -0 and covers an infinite
  // divisor: for 1 and infinity the formula below would form 0 * infinity, a NaN. Comparisons with
  // NaN are false, so NaN operands go on to the arithmetic and stay NaN.
  if (std::fabs(x) < std::fabs(y)) return x;
  const double X = x, Y = y;
  // For -5.5 and 2 the quotient -2.75 truncates to -2 and the remainder is -5.5 + 4 = -1.5, with
  // the sign of x. An exact multiple such as -6 and 3 gives -6 + 6 = +0. A zero divisor makes the
  // quotient infinite or NaN, and its product with 0 is NaN.
  return float(X - std::trunc(X / Y) * Y);
}
// Integer division from the mathematics, in 64 bits: a zero divisor gives 0 and the quotient wraps.
int32_t IntDiv(int64_t a, int64_t b) { return b == 0 ? 0 : Wrap(a / b); }
int32_t IntFMod(int64_t a, int64_t b) { return b == 0 ? 0 : Wrap(a % b); }
// C++ division truncates towards zero, so a quotient that is inexact and negative has to go down
// by one. For -7 and 2, q is -3 with remainder -1, and the result is -4; -6 and 3 leave no
// remainder and stay at -2. INT_MIN by -1 is 2^31 in 64 bits and wraps to INT_MIN.
int32_t IntFloorDiv(int64_t a, int64_t b) {
  if (b == 0) return 0;
  int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return Wrap(q);
}
// The result takes the sign of b: for -7 and 2 the floor of -3.5 is -4, and -7 + 8 = 1. The double
// quotient cannot round onto a wrong integer: an inexact a / b differs from the nearest whole
// number by a relative 1/|a| or more, at least 2^-31, against a rounding error of about 2^-53.
int32_t IntMod(int64_t a, int64_t b) { return b == 0 ? 0 : Wrap(a - b * int64_t(std::floor(double(a) / double(b)))); }

// In these macros the letters name the operand types, and expr may use a, b and the variant m. The
// cast to float rounds the result to the precision the job stores.
#define FF(expr) [](const Routines& m, uint32_t ab, uint32_t bb) -> uint32_t { \
    (void)m; const float a = FloatFromBits(ab), b = FloatFromBits(bb); return Bits(float(expr)); }
// Shares its name with the enumerator Types::FFI. A function-like macro expands only when an
// opening parenthesis follows, so the enumerator, followed by a comma in the table, is left alone.
#define FFI(expr) [](const Routines& m, uint32_t ab, uint32_t bb) -> uint32_t { \
    (void)m; const float a = FloatFromBits(ab), b = FloatFromBits(bb); return uint32_t(int32_t(expr)); }
#define II(expr) [](const Routines& m, uint32_t ab, uint32_t bb) -> uint32_t { \
    (void)m; const int32_t a = int32_t(ab), b = int32_t(bb); return uint32_t(int32_t(expr)); }
// An int A and a float B with an int result. FI below is its mirror and returns float bits, so the
// two differ in the output type as well as in the operand order.
#define IF(expr) [](const Routines& m, uint32_t ab, uint32_t bb) -> uint32_t { \
    (void)m; const int32_t a = int32_t(ab); const float b = FloatFromBits(bb); return uint32_t(int32_t(expr)); }
#define FI(expr) [](const Routines& m, uint32_t ab, uint32_t bb) -> uint32_t { \
    (void)m; const float a = FloatFromBits(ab); const int32_t b = int32_t(bb); return Bits(float(expr)); }
// The order of operands inside a formula matters. In MinFloat and MaxFloat a comparison with a NaN
// a is false and yields b, and so do equal operands, which decides between -0 and +0. ModFloat
// takes the remainder twice: -5.5 and 2 give -1.5, then 0.5 after adding b, which the second
// remainder leaves alone. PRelu tests a >= 0, which is true for -0, so the sign of that zero
// survives.
const BinaryJob kJobs[] = {
    {"AddFloat", JobId::AddFloatJob, Types::FFF, true, FF(a + b)},
    {"SubFloat", JobId::SubFloatJob, Types::FFF, true, FF(a - b)},
    {"MulFloat", JobId::MulFloatJob, Types::FFF, true, FF(a * b)},
    {"DivFloat", JobId::DivFloatJob, Types::FFF, true, FF(a / b)},
    {"AddInt", JobId::AddIntJob, Types::III, true, II(Wrap(int64_t(a) + b))},
    {"SubInt", JobId::SubIntJob, Types::III, true, II(Wrap(int64_t(a) - b))},
    {"MulInt", JobId::MulIntJob, Types::III, true, II(Wrap(int64_t(a) * b))},
    {"MinInt", JobId::MinIntJob, Types::III, true, II(std::min(a, b))},
    {"MaxInt", JobId::MaxIntJob, Types::III, true, II(std::max(a, b))},
    {"MinFloat", JobId::MinFloatJob, Types::FFF, true, FF(std::isnan(b) ? a : (a < b ? a : b))},
    {"MaxFloat", JobId::MaxFloatJob, Types::FFF, true, FF(std::isnan(b) ? a : (a > b ? a : b))},
    {"DivInt", JobId::DivIntJob, Types::III, true, II(IntDiv(a, b))},
    {"FModInt", JobId::FModIntJob, Types::III, true, II(IntFMod(a, b))},
    {"ModInt", JobId::ModIntJob, Types::III, true, II(IntMod(a, b))},
    {"FloorDivInt", JobId::FloorDivIntJob, Types::III, true, II(IntFloorDiv(a, b))},
    {"DivTruncFloat", JobId::DivTruncFloatJob, Types::FFF, true, FF(std::trunc(a / b))},
    {"FloorDivFloat", JobId::FloorDivFloatJob, Types::FFF, true, FF(std::floor(a / b))},
    {"FModFloat", JobId::FModFloatJob, Types::FFF, true, FF(TMod(a, b))},
    {"ModFloat", JobId::ModFloatJob, Types::FFF, true, FF(TMod(TMod(a, b) + b, b))},
    {"PowInt", JobId::PowIntJob, Types::III, false, II(ToInt(Pow(m, float(a), float(b))))},
    {"PowIntFloat", JobId::PowIntFloatJob, Types::IFI, false, IF(ToInt(Pow(m, float(a), b)))},
    {"PowFloat", JobId::PowFloatJob, Types::FFF, false, FF(Pow(m, a, b))},
    {"PowFloatInt", JobId::PowFloatIntJob, Types::FIF, false, FI(Pow(m, a, float(b)))},
    {"Atan2", JobId::Atan2Job, Types::FFF, false, FF(Atan2(m, a, b))},
    {"PRelu", JobId::PReluJob, Types::FFF, true, FF(a >= 0 ? a : b * a)},
    {"EqualFloat", JobId::EqualFloatJob, Types::FFI, true, FFI(a == b)},
    {"NotEqualFloat", JobId::NotEqualFloatJob, Types::FFI, true, FFI(a != b)},
    {"GreaterFloat", JobId::GreaterFloatJob, Types::FFI, true, FFI(a > b)},
    {"GreaterEqualFloat", JobId::GreaterEqualFloatJob, Types::FFI, true, FFI(a >= b)},
    {"LessFloat", JobId::LessFloatJob, Types::FFI, true, FFI(a < b)},
    {"LessEqualFloat", JobId::LessEqualFloatJob, Types::FFI, true, FFI(a <= b)},
    {"EqualInt", JobId::EqualIntJob, Types::III, true, II(a == b)},
    {"NotEqualInt", JobId::NotEqualIntJob, Types::III, true, II(a != b)},
    {"GreaterInt", JobId::GreaterIntJob, Types::III, true, II(a > b)},
    {"GreaterEqualInt", JobId::GreaterEqualIntJob, Types::III, true, II(a >= b)},
    {"LessInt", JobId::LessIntJob, Types::III, true, II(a < b)},
    {"LessEqualInt", JobId::LessEqualIntJob, Types::III, true, II(a <= b)},
    {"AndInt", JobId::AndIntJob, Types::III, true, II(a & b)},
    {"AndIntAlt", JobId::AndIntAltJob, Types::III, true, II(a & b)},
    {"OrInt", JobId::OrIntJob, Types::III, true, II(a | b)},
    {"OrIntAlt", JobId::OrIntAltJob, Types::III, true, II(a | b)},
    {"XorInt", JobId::XorIntJob, Types::III, true, II(a ^ b)},
    {"XorIntAlt", JobId::XorIntAltJob, Types::III, true, II(a ^ b)},
};

// Both zeros, denormals, values whose sums and products overflow, infinities and two NaNs that
// differ in sign and payload. Returning bits keeps those payloads intact. The 29 values make 841
// pairs.
std::vector<uint32_t> FloatValues() {
  const float f[] = {0.0f, -0.0f, 1.0f,   -1.0f, 2.0f,   -2.0f, 0.5f,  -0.5f, 3.0f,  -3.0f,  5.5f,  -5.5f,
                     7.0f, -7.0f, 6.0f,   -6.0f, 0.25f,  1e-40f, -1e-40f, 3e38f, -3e38f, kInf, -kInf, kNaN,
                     -FloatFromBits(0x7fc00123u), 100.5f, -0.75f, 31.0f, 1e10f};
  std::vector<uint32_t> v;
  for (float x : f) v.push_back(Bits(x));
  return v;
}
// Small numbers of both signs cover the rounding direction of division, the powers of two cover
// wrapping products, and the values around 2^30 and the int limits cover large divisors and
// INT_MIN by -1.
std::vector<uint32_t> IntValues() {
  const int32_t i[] = {0, 1, -1, 2, -2, 3, -3, 5, -5, 7, -7, 6, -6, 16, 31, 65536, -65536, 1 << 30, -(1 << 30),
                       (1 << 30) + 1, -(1 << 30) - 1, 123456789, -123456789, INT_MAX, INT_MIN, INT_MIN + 1};
  std::vector<uint32_t> v;
  for (int32_t x : i) v.push_back(uint32_t(x));
  return v;
}

// Float results go through SameFloat because == would reject a NaN even where NaN is wanted, and
// would not tell -0 from +0. Integer results have to match in all 32 bits.
bool Same(uint32_t got, uint32_t want, bool floatOut) {
  return floatOut ? tensortest::SameFloat(FloatFromBits(got), FloatFromBits(want)) : got == want;
}

// Every pair (a, b) of the value lists, laid out so that B is contiguous, constant along runs, or
// A constant along runs: out[i] = op(a[ia(i)], b[ib(i)]).
struct PairLayout {
  const char* name;
  // Fills the storage and both descriptors but not the record's data pointers. The caller sets
  // those afterwards, since appending to sa or sb can move their buffers.
  std::function<void(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, std::vector<uint32_t>& sa,
                     std::vector<uint32_t>& sb, BinaryRecord& r)>
      lay;
  // Give the positions in the value lists that output i combines, where m is the length of a's
  // list and q that of b's. They restate the layout independently of the descriptors.
  std::function<size_t(size_t i, size_t m, size_t q)> ia, ib;
};
const PairLayout kPairLayouts[] = {
    {"both contiguous",
     [](const auto& a, const auto& b, auto& sa, auto& sb, BinaryRecord& r) {
       const int32_t n = int32_t(a.size() * b.size());
       // Here the broadcast is written out in full: A repeats its whole list and B holds each
       // value for a.size() elements. With 29 values of a, output 30 pairs a[1] with b[1].
       for (int32_t i = 0; i < n; ++i) sa.push_back(a[i % a.size()]), sb.push_back(b[i / a.size()]);
       r.A = Describe({{n}, {1}});
       r.B = Describe({{n}, {1}});
     },
     [](size_t i, size_t m, size_t) { return i % m; }, [](size_t i, size_t m, size_t) { return i / m; }},
    {"B constant",
     [](const auto& a, const auto& b, auto& sa, auto& sb, BinaryRecord& r) {
       sa = a, sb = b;
       // The lists are stored once and the descriptors do the repeating. A restarts after each run
       // of a.size() elements, while B stays on one value for the run and then moves on by one.
       r.A = Describe({{int32_t(a.size()), int32_t(b.size())}, {1, 0}});
       r.B = Describe({{int32_t(a.size()), int32_t(b.size())}, {0, 1}});
     },
     [](size_t i, size_t m, size_t) { return i % m; }, [](size_t i, size_t m, size_t) { return i / m; }},
    {"A constant",
     [](const auto& a, const auto& b, auto& sa, auto& sb, BinaryRecord& r) {
       sa = a, sb = b;
       // The inner extent is now the length of b's list, so B runs fastest and the outputs come in
       // a different order from the other two layouts. That is why the index functions divide by q
       // here.
       r.A = Describe({{int32_t(b.size()), int32_t(a.size())}, {0, 1}});
       r.B = Describe({{int32_t(b.size()), int32_t(a.size())}, {1, 0}});
     },
     [](size_t i, size_t, size_t q) { return i / q; }, [](size_t i, size_t, size_t q) { return i % q; }},
};

TEST_F(BroadcastJobs, EveryJobFollowsItsFormulaInEveryRunCaseAndSplit) {
  for (const BinaryJob& job : kJobs) {
    const bool aFloat = job.types == Types::FFF || job.types == Types::FIF || job.types == Types::FFI;
    const bool bFloat = job.types == Types::FFF || job.types == Types::IFI || job.types == Types::FFI;
    const bool outFloat = job.types == Types::FFF || job.types == Types::FIF;
    const std::vector<uint32_t> a = aFloat ? FloatValues() : IntValues();
    const std::vector<uint32_t> b = bFloat ? FloatValues() : IntValues();
    const size_t n = a.size() * b.size();
    for (const PairLayout& layout : kPairLayouts) {
      std::vector<uint32_t> sa, sb;
      BinaryRecord r{};
      layout.lay(a, b, sa, sb, r);
      r.a = sa.data();
      r.b = sb.data();
      // Holds the output of the first run in this layout. It is declared inside the layout loop
      // because the order of the pairs, and so the output, changes between layouts.
      std::vector<uint32_t> first;
      for (const VariantPair& v : Variants())
        for (const Split& s : Splits()) {
          // A new buffer with a fill pattern for each run, so results left by an earlier split
          // cannot stand in for elements this one did not write.
          std::vector<uint32_t> out(n, 0xdeadbeefu);
          r.output = out.data();
          Run(v, job.id, &r, int32_t(n), s);
          int bad = 0;
          for (size_t i = 0; i < n; ++i) {
            const uint32_t x = a[layout.ia(i, a.size(), b.size())], y = b[layout.ib(i, a.size(), b.size())];
            const uint32_t want = job.ref(*v.math, x, y);
            // The counter goes up only on a mismatch and limits the messages to three per run.
            // ADD_FAILURE does not stop the test, so the remaining jobs are still checked.
            if (!Same(out[i], want, outFloat) && bad++ < 3)
              ADD_FAILURE() << job.name << " " << layout.name << " " << tensortest::Describe(v, s) << " a=0x"
                            << std::hex << x << " b=0x" << y << " gave 0x" << out[i] << " want 0x" << want;
          }
          // Both variants give the same bits, NaN payloads included, where the job has no math routine.
          if (first.empty()) {
            first = out;
          } else if (job.variantsAgree) {
            // Compares raw bits, which is stricter than Same, and covers the different splits of
            // one variant as well as the two variants.
            ASSERT_EQ(out, first) << job.name << " " << layout.name << " " << s.name;
          }
        }
    }
  }
}

// ---------------------------------------------------------------- stated values and mended rows

struct Row {
  const char* job;
  JobId id;
  uint32_t a, b, want;
  bool floatOut;
};
uint32_t F(float x) { return Bits(x); }
uint32_t I(int32_t x) { return uint32_t(x); }
const Row kRows[] = {
    {"AddInt wraps", JobId::AddIntJob, I(INT_MAX), I(1), I(INT_MIN), false},
    {"MulInt keeps the low bits", JobId::MulIntJob, I(65536), I(65536), I(0), false},
    {"MinFloat ignores a NaN a", JobId::MinFloatJob, F(kNaN), F(1), F(1), true},
    {"MinFloat ignores a NaN b", JobId::MinFloatJob, F(1), F(kNaN), F(1), true},
    {"MaxFloat of two NaNs", JobId::MaxFloatJob, F(kNaN), F(kNaN), F(kNaN), true},
    {"MinFloat(-0, +0) is b", JobId::MinFloatJob, F(-0.0f), F(0.0f), F(0.0f), true},
    {"MinFloat(+0, -0) is b", JobId::MinFloatJob, F(0.0f), F(-0.0f), F(-0.0f), true},
    {"MaxFloat(+0, -0) is b", JobId::MaxFloatJob, F(0.0f), F(-0.0f), F(-0.0f), true},
    {"DivInt truncates", JobId::DivIntJob, I(-7), I(2), I(-3), false},
    {"FModInt has a's sign", JobId::FModIntJob, I(-7), I(2), I(-1), false},
    {"ModInt has b's sign", JobId::ModIntJob, I(-7), I(2), I(1), false},
    {"ModInt has b's sign, b negative", JobId::ModIntJob, I(7), I(-2), I(-1), false},
    {"FloorDivInt floors", JobId::FloorDivIntJob, I(-7), I(2), I(-4), false},
    {"FloorDivInt of an exact multiple", JobId::FloorDivIntJob, I(-6), I(3), I(-2), false},
    {"FloorDivInt by zero", JobId::FloorDivIntJob, I(7), I(0), I(0), false},
    // Mended: these trapped, or were wrong for divisors of 2^30 and more.
    {"DivInt by zero", JobId::DivIntJob, I(7), I(0), I(0), false},
    {"FModInt by zero", JobId::FModIntJob, I(7), I(0), I(0), false},
    {"ModInt by zero", JobId::ModIntJob, I(-7), I(0), I(0), false},
    {"DivInt INT_MIN by -1", JobId::DivIntJob, I(INT_MIN), I(-1), I(INT_MIN), false},
    {"FModInt INT_MIN by -1", JobId::FModIntJob, I(INT_MIN), I(-1), I(0), false},
    {"ModInt INT_MIN by -1", JobId::ModIntJob, I(INT_MIN), I(-1), I(0), false},
    {"FloorDivInt INT_MIN by -1", JobId::FloorDivIntJob, I(INT_MIN), I(-1), I(INT_MIN), false},
    {"ModInt of a large divisor", JobId::ModIntJob, I(1 << 30), I((1 << 30) + 1), I(1 << 30), false},
    {"ModInt of a large negative divisor", JobId::ModIntJob, I(-(1 << 30)), I(-(1 << 30) - 1), I(-(1 << 30)), false},
    {"ModInt moves by a large divisor", JobId::ModIntJob, I(-3), I(INT_MAX), I(INT_MAX - 3), false},
    {"FModFloat", JobId::FModFloatJob, F(5.5f), F(2), F(1.5f), true},
    {"FModFloat has a's sign", JobId::FModFloatJob, F(-5.5f), F(2), F(-1.5f), true},
    {"FModFloat by zero", JobId::FModFloatJob, F(1), F(0), F(kNaN), true},
    {"FModFloat by infinity", JobId::FModFloatJob, F(1), F(kInf), F(1), true},
    {"FModFloat of an exact multiple", JobId::FModFloatJob, F(-6), F(3), F(0.0f), true},
    {"ModFloat has b's sign", JobId::ModFloatJob, F(-5.5f), F(2), F(0.5f), true},
    {"ModFloat has b's sign, b negative", JobId::ModFloatJob, F(5.5f), F(-2), F(-0.5f), true},
    {"DivTruncFloat", JobId::DivTruncFloatJob, F(-7), F(2), F(-3), true},
    {"FloorDivFloat", JobId::FloorDivFloatJob, F(-7), F(2), F(-4), true},
    {"FloorDivFloat by zero", JobId::FloorDivFloatJob, F(1), F(0), F(kInf), true},
    {"PowInt truncates", JobId::PowIntJob, I(2), I(-1), I(0), false},
    {"PowInt beyond 2^31", JobId::PowIntJob, I(2), I(31), I(INT_MIN), false},
    {"PowInt", JobId::PowIntJob, I(-3), I(3), I(-27), false},
    {"PowIntFloat of a NaN power", JobId::PowIntFloatJob, I(-2), F(0.5f), I(INT_MIN), false},
    {"Atan2 of the second quadrant", JobId::Atan2Job, F(1), F(-1), F(2.3561945f), true},
    {"Atan2 of the third quadrant", JobId::Atan2Job, F(-1), F(-1), F(-2.3561945f), true},
    {"Atan2(+0, -0)", JobId::Atan2Job, F(0.0f), F(-0.0f), F(3.1415927f), true},
    {"Atan2(1, 0)", JobId::Atan2Job, F(1), F(0), F(1.5707964f), true},
    {"PRelu of a negative", JobId::PReluJob, F(-2), F(0.25f), F(-0.5f), true},
    {"PRelu of a positive", JobId::PReluJob, F(3), F(0.25f), F(3), true},
    {"PRelu keeps -0", JobId::PReluJob, F(-0.0f), F(5), F(-0.0f), true},
    {"GreaterFloat with NaN", JobId::GreaterFloatJob, F(kNaN), F(1), I(0), false},
    {"LessEqualFloat with NaN", JobId::LessEqualFloatJob, F(1), F(kNaN), I(0), false},
    {"EqualFloat with NaN", JobId::EqualFloatJob, F(kNaN), F(kNaN), I(0), false},
    {"NotEqualFloat with NaN", JobId::NotEqualFloatJob, F(kNaN), F(kNaN), I(1), false},
    {"EqualFloat(+0, -0)", JobId::EqualFloatJob, F(0.0f), F(-0.0f), I(1), false},
    {"LessInt is signed", JobId::LessIntJob, I(-1), I(1), I(1), false},
    {"AndInt", JobId::AndIntJob, I(2), I(1), I(0), false},
    {"OrInt", JobId::OrIntJob, I(2), I(1), I(3), false},
    {"XorInt", JobId::XorIntJob, I(3), I(1), I(2), false},
};

// 19 elements: two vector steps and three single elements, in each run case.
TEST_F(BroadcastJobs, StatedValuesAndMendedDivisionRows) {
  for (const Row& row : kRows)
    for (const PairLayout& layout : kPairLayouts) {
      // The pairs (a, b) of one value against 19 copies of the other, B's copies unless B is the
      // constant one.
      const bool bConstant = layout.name[0] == 'B';
      std::vector<uint32_t> sa, sb;
      BinaryRecord r{};
      // Exactly one of the two lists has 19 entries, so each layout yields 19 outputs with the
      // same pair. The layout is picked by a capital B, which "both contiguous" does not start
      // with; renaming the layouts would break this choice.
      layout.lay(std::vector<uint32_t>(bConstant ? 19 : 1, row.a), std::vector<uint32_t>(bConstant ? 1 : 19, row.b), sa,
                 sb, r);
      r.a = sa.data();
      r.b = sb.data();
      for (const VariantPair& v : Variants()) {
        std::vector<uint32_t> out(19, 0xdeadbeefu);
        r.output = out.data();
        RunOnce(v, row.id, &r, 19);
        for (size_t i = 0; i < out.size(); ++i)
          ASSERT_TRUE(Same(out[i], row.want, row.floatOut))
              << row.job << " " << layout.name << " " << v.jobs->name << " at " << i << ": 0x" << std::hex << out[i];
      }
    }
}

// ---------------------------------------------------------------- weighted sum and select

TEST_F(BroadcastJobs, WeightedSumRoundsEachProductThenAdds) {
  // The two weights sit between the pointers and the operands, so BinaryRecord does not fit this
  // job: 24 + 8 + 144 = 176 bytes.
  struct {
    const void* a;
    const void* b;
    void* output;
    float weightA, weightB;
    Operand A, B;
  } r;
  static_assert(sizeof(r) == 176);
  std::vector<float> a(37), b(3), out(111);
  for (size_t i = 0; i < a.size(); ++i) a[i] = 0.1f * float(i) - 1.3f;
  // One factor that is inexact in binary, one that is exact and one so large that it swamps a's
  // term. Each holds for a run of 37 outputs.
  b = {1.0f / 3.0f, -7.25f, 1e20f};
  r = {a.data(), b.data(), out.data(), 0.7f, -1.9f, Describe({{37, 3}, {1, 0}}), Describe({{37, 3}, {0, 1}})};
  for (const VariantPair& v : Variants())
    for (const Split& s : Splits()) {
      Run(v, JobId::WeightedSumJob, &r, 111, s);
      for (int i = 0; i < 111; ++i) {
        // Each product is rounded to float before the sum. A fused multiply-add would round one of
        // them together with the sum and could change the last bit, which the comparison of bits
        // would show. Output 40 pairs a[3] with b[1].
        const float pa = 0.7f * a[i % 37], pb = -1.9f * b[i / 37];
        ASSERT_EQ(Bits(out[i]), Bits(pa + pb)) << tensortest::Describe(v, s) << " at " << i;
      }
    }
}

struct WhereRecord {
  // Axes are aligned to the end of the eight slots with the innermost last, the reverse of
  // Operand: rank 2 uses slots 6 and 7. The strides here are plain steps per coordinate.
  int32_t rank;
  int32_t outShape[8], outDivisor[8], condShape[8], condStrides[8], trueShape[8], trueStrides[8], falseShape[8],
      falseStrides[8];
  // The rank and eight arrays of eight ints take 260 bytes, so these four bring the pointers to
  // offset 264, a multiple of 8.
  int32_t padding;
  const int32_t* condition;
  const uint32_t* trueValues;
  const uint32_t* falseValues;
  uint32_t* output;
};
static_assert(sizeof(WhereRecord) == 296);

TEST_F(BroadcastJobs, WhereSelectsByTheBroadcastCondition) {
  // Output 3 x 5 (row-major): the condition is a column of 3 (extent 1 along the rows' axis), the
  // true values a row of 5 given by stride 0 on the outer axis, the false values full.
  const int32_t condition[3] = {0, -4, 9};
  std::vector<uint32_t> trueValues = {11, 12, 13, 14, 15}, falseValues(15), out(15);
  for (uint32_t i = 0; i < 15; ++i) falseValues[i] = 100 + i;
  WhereRecord r{};
  r.rank = 2;
  const int32_t shape[2] = {3, 5};
  for (int j = 0; j < 2; ++j) {
    r.outShape[6 + j] = shape[j];
    r.falseShape[6 + j] = shape[j];
    r.trueShape[6 + j] = shape[j];
  }
  // The divisor of an axis is the product of the extents inside it. Output 13 is row 13 / 5 = 2
  // and column 13 % 5 = 3.
  r.outDivisor[6] = 5, r.outDivisor[7] = 1;
  r.condShape[6] = 3, r.condShape[7] = 1, r.condStrides[6] = 1, r.condStrides[7] = 0;
  r.trueStrides[6] = 0, r.trueStrides[7] = 1;
  r.falseStrides[6] = 5, r.falseStrides[7] = 1;
  for (int j = 0; j < 6; ++j) r.outDivisor[j] = r.outShape[j] = 0;  // never read at rank 2
  r.condition = condition;
  r.trueValues = trueValues.data();
  r.falseValues = falseValues.data();
  r.output = out.data();
  for (const VariantPair& v : Variants())
    for (const Split& s : Splits()) {
      Run(v, JobId::WhereJob, &r, 15, s);
      for (uint32_t i = 0; i < 15; ++i)
        ASSERT_EQ(out[i], condition[i / 5] != 0 ? trueValues[i % 5] : falseValues[i]) << tensortest::Describe(v, s);
    }

  // Rank 0: every element from element 0, by condition[0].
  r.rank = 0;
  for (const int32_t c : {0, -1}) {
    const int32_t one[1] = {c};
    r.condition = one;
    for (const VariantPair& v : Variants()) {
      Run(v, JobId::WhereJob, &r, 15, Splits()[2]);
      for (uint32_t x : out) ASSERT_EQ(x, c != 0 ? 11u : 100u);
    }
  }
}

}  // namespace
