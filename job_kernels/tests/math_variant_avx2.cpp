// The avx2 variant of the math routines: raised to AVX2 and FMA here, as the library's avx2
// sources are, and with no contraction of products and sums that the routines do not ask for.
#pragma GCC target("avx2,fma")
#pragma GCC optimize("fp-contract=off")
#define FLARE_MATH_AVX2 1
#define FLARE_MATH_FMA 1
#define FLARE_VARIANT mathtest_avx2
#define MATHTEST_VARIANT_FN Avx2Variant
#define MATHTEST_VARIANT_NAME "avx2"
#include "math_variant.inc"

