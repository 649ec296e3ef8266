// Each instruction-set variant of the math routines, compiled into the test program with that
// variant's target, seen through plain function pointers.
#pragma once
#include <cstdint>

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
const DoubleRoutine* FindDouble(const Variant& v, const char* name);

}  // namespace mathtest
