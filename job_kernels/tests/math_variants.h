// Each instruction-set variant of the math routines, compiled into the test program with that
// variant's target, seen through plain function pointers.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

namespace mathtest {

// A float routine: its scalar form, and its 4-lane and (avx2 only) 8-lane forms over arrays.
struct FloatRoutine {
  const char* name;
  int arity;
  float (*scalar1)(float);
  float (*scalar2)(float, float);
  void (*lanes4)(const float* x, const float* y, float* out);
  void (*lanes8)(const float* x, const float* y, float* out);  // null in x64_sse2
};

struct DoubleRoutine {
  const char* name;
  double (*scalar)(double);
  void (*lanes2)(const double* x, double* out);  // null where the routine has no vector form
  void (*lanes4)(const double* x, double* out);  // avx2 only
};

struct Variant {
  const char* name;
  bool (*usable)();
  const FloatRoutine* floats;
  int floatCount;
  const DoubleRoutine* doubles;
  int doubleCount;
  float (*floorf)(float);
  float (*ceilf)(float);
  float (*truncf)(float);
  float (*rintf)(float);
  double (*floorD)(double);
  double (*truncD)(double);
};

const Variant& Sse2Variant();
const Variant& Avx2Variant();
const FloatRoutine* FindFloat(const Variant& v, const char* name);
// The variants this processor runs: x64_sse2 always, avx2 where it has AVX2 and FMA.
std::vector<const Variant*> RunnableVariants();

// Bit patterns of floats and doubles, both ways.
inline uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline uint64_t Bits(double f) {
  uint64_t b;
  std::memcpy(&b, &f, 8);
  return b;
}
inline float FloatFromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
inline double DoubleFromBits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
const DoubleRoutine* FindDouble(const Variant& v, const char* name);

}  // namespace mathtest
