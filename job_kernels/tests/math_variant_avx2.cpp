// The avx2 variant of the math routines: raised to AVX2 and FMA here, as the library's avx2
// sources are, and with no contraction of products and sums that the routines do not ask for.
#pragma GCC target("avx2,fma")
#pragma GCC optimize("fp-contract=off")
#define FLARE_MATH_AVX2 1
#define FLARE_MATH_FMA 1
#define FLARE_VARIANT mathtest_avx2
#include "math_variant.inc"

namespace mathtest {
const Variant& Avx2Variant() {
  using namespace flare::mathtest_avx2;
  static const Variant v{"avx2", Usable, kFloats, int(sizeof kFloats / sizeof *kFloats), kDoubles,
                         int(sizeof kDoubles / sizeof *kDoubles), MathFloorf, MathCeilf, MathTruncf, MathRintf,
                         MathFloorD, MathTruncD};
  return v;
}
}  // namespace mathtest
