// The x64_sse2 variant of the math routines: the test program's own baseline target.
#define FLARE_VARIANT mathtest_sse2
#define MATHTEST_VARIANT_FN Sse2Variant
#define MATHTEST_VARIANT_NAME "x64_sse2"
#include "math_variant.inc"

#include <cstring>

namespace mathtest {
// Linear search by exact name. Returns null when the variant lacks the routine, so a caller has to
// check before using the pointer.
const FloatRoutine* FindFloat(const Variant& v, const char* name) {
  for (int i = 0; i < v.floatCount; ++i)
    if (std::strcmp(v.floats[i].name, name) == 0) return &v.floats[i];
  return nullptr;
}
std::vector<const Variant*> RunnableVariants() {
  std::vector<const Variant*> v{&Sse2Variant()};
  // Listed only after usable() agrees, because AVX2 code faults on a processor without it. The
  // x64_sse2 entry is unconditional, so the list is never empty.
  if (Avx2Variant().usable()) v.push_back(&Avx2Variant());
  return v;
}
const DoubleRoutine* FindDouble(const Variant& v, const char* name) {
  for (int i = 0; i < v.doubleCount; ++i)
    if (std::strcmp(v.doubles[i].name, name) == 0) return &v.doubles[i];
  return nullptr;
}
}  // namespace mathtest
