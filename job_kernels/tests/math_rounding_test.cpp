// The rounding routines are bit-exact to the C library's floorf, ceilf, truncf, rintf, floor and
// trunc, in both variants, and hand every NaN back unchanged: a strided sweep over every float bit
// pattern, every float of the binades where fractions end, and rintf in all four rounding modes.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <random>

#include "math_variants.h"

namespace {
using mathtest::Bits;
using mathtest::DoubleFromBits;
using mathtest::FloatFromBits;
using mathtest::Variant;

// The C library's result, except that a NaN argument comes back unchanged, payload, sign and
// signalling bit included. The library's own floor and trunc quiet a signalling NaN while the
// compiler's inline expansions of them pass it through, so the library's NaN depends on the
// optimisation level of this file; the unchanged argument does not.
template <class T>
T Expected(T x, T libraryResult) {
  return x != x ? x : libraryResult;
}

// Compares all four float routines on one bit pattern.
int Mismatches(const Variant& v, uint32_t b) {
  float x = FloatFromBits(b);
  int bad = 0;
  bad += Bits(v.floorf(x)) != Bits(Expected(x, std::floor(x)));
  bad += Bits(v.ceilf(x)) != Bits(Expected(x, std::ceil(x)));
  bad += Bits(v.truncf(x)) != Bits(Expected(x, std::trunc(x)));
  bad += Bits(v.rintf(x)) != Bits(Expected(x, std::rint(x)));
  return bad;
}

TEST(MathRounding, FloatRoutinesAreBitExact) {
  for (const Variant* v : mathtest::RunnableVariants()) {
    int bad = 0;
    uint32_t firstBad = 0;
    auto check = [&](uint32_t b) {
      int m = Mismatches(*v, b);
      if (m && !bad) firstBad = b;
      bad += m;
    };
    for (uint64_t b = 0; b <= 0xffffffffu; b += 1021) check(uint32_t(b));
    // Every float from 1 to 2 and from 2^22 to 2^23 (where the last fractions are halves), both signs.
    for (uint32_t sign : {0u, 0x80000000u}) {
      for (uint32_t b = 0x3f800000; b < 0x40000000; ++b) check(b | sign);
      for (uint32_t b = 0x4a800000; b < 0x4b000000; ++b) check(b | sign);
    }
    for (uint32_t b : {0x7fc00001u, 0xffc12345u, 0x7f800000u, 0xff800000u, 0x80000000u, 0x00000001u, 0x80000001u})
      check(b);
    EXPECT_EQ(bad, 0) << v->name << " first at bits 0x" << std::hex << firstBad;
  }
}

TEST(MathRounding, RintfFollowsTheRoundingMode) {
  const int modes[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
  for (const Variant* v : mathtest::RunnableVariants())
    for (int mode : modes) {
      // The C library's own rintf: the compiler's inline expansion assumes the default mode.
      float (*volatile libraryRint)(float) = rintf;
      ASSERT_EQ(std::fesetround(mode), 0);
      int bad = 0;
      for (uint32_t sign : {0u, 0x80000000u})
        for (uint32_t b = 0x3e000000; b < 0x4b800000; b += 61) {
          float x = FloatFromBits(b | sign);
          bad += Bits(v->rintf(x)) != Bits(libraryRint(x));
        }
      std::fesetround(FE_TONEAREST);
      EXPECT_EQ(bad, 0) << v->name << " mode " << mode;
    }
}

TEST(MathRounding, DoubleRoutinesAreBitExact) {
  std::mt19937_64 rng(5);
  for (const Variant* v : mathtest::RunnableVariants()) {
    int bad = 0;
    auto check = [&](double x) {
      bad += Bits(v->floorD(x)) != Bits(Expected(x, std::floor(x)));
      bad += Bits(v->truncD(x)) != Bits(Expected(x, std::trunc(x)));
    };
    for (int i = 0; i < 1000000; ++i) {
      uint64_t b = rng();
      double x;
      std::memcpy(&x, &b, 8);
      check(x);
    }
    // Magnitudes from 2^-3 to 2^54, where fractions shrink to nothing.
    std::uniform_int_distribution<uint64_t> mant(0, (1ull << 52) - 1);
    for (uint64_t e = 1020; e < 1078; ++e)
      for (int i = 0; i < 20000; ++i) {
        uint64_t b = (e << 52) | mant(rng) | (i & 1 ? 0x8000000000000000ull : 0);
        double x;
        std::memcpy(&x, &b, 8);
        check(x);
        check(std::nextafter(x, 0.0));
      }
    for (double x : {0.0, -0.0, 0.5, -0.5, 4503599627370495.5, -4503599627370495.5, 4503599627370496.0,
                     9007199254740993.0, -1e300, 1e-310, -1e-310, HUGE_VAL, -HUGE_VAL, std::nan("1")})
      check(x);
    for (uint64_t b : {0x7ff4000000012345ull, 0xfff0000000000001ull, 0xfff8000000054321ull}) check(DoubleFromBits(b));
    EXPECT_EQ(bad, 0) << v->name;
  }
}

}  // namespace
