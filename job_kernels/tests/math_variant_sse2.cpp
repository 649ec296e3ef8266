// The x64_sse2 variant of the math routines: the test program's own baseline target.
#define FLARE_VARIANT mathtest_sse2
#include "math_variant.inc"

namespace mathtest {
const Variant& Sse2Variant() {
  using namespace flare::mathtest_sse2;
  static const Variant v{"x64_sse2", Usable, kFloats, int(sizeof kFloats / sizeof *kFloats), kDoubles,
                         int(sizeof kDoubles / sizeof *kDoubles), MathFloorf, MathCeilf, MathTruncf, MathRintf,
                         MathFloorD, MathTruncD};
  return v;
}
}  // namespace mathtest

#include <cstring>

namespace mathtest {
const FloatRoutine* FindFloat(const Variant& v, const char* name) {
  for (int i = 0; i < v.floatCount; ++i)
    if (std::strcmp(v.floats[i].name, name) == 0) return &v.floats[i];
  return nullptr;
}
const DoubleRoutine* FindDouble(const Variant& v, const char* name) {
  for (int i = 0; i < v.doubleCount; ++i)
    if (std::strcmp(v.doubles[i].name, name) == 0) return &v.doubles[i];
  return nullptr;
}
}  // namespace mathtest
