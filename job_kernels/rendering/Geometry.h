// Small float32 vector helpers of the light, decal and mesh jobs: three-component vectors, column-
// order 4x4 matrices, the scalar square root and the truncating conversion of the player's
// compiled code (NaN or out of range gives -2147483648).
#pragma once
#include <stdint.h>
#include <immintrin.h>

namespace flare::FLARE_VARIANT {

constexpr float kFloatMax = 3.4028235e38f;

struct V3 {
  float x, y, z;
};
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 Cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline float Sqrt(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
inline float Length(V3 a) { return Sqrt(Dot(a, a)); }
inline V3 Normalize(V3 a) { return a * (1.0f / Length(a)); }
inline float Abs(float x) { return x < 0.0f ? -x : x; }
inline int32_t Trunc(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }
inline V3 Load3(const void* p) {
  const float* f = static_cast<const float*>(p);
  return {f[0], f[1], f[2]};
}

// m is 16 floats in column order: M * (p, 1) and M * (d, 0).
inline V3 TransformPoint(const float* m, V3 p) {
  return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
          m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}
inline V3 TransformDirection(const float* m, V3 d) {
  return {m[0] * d.x + m[4] * d.y + m[8] * d.z, m[1] * d.x + m[5] * d.y + m[9] * d.z,
          m[2] * d.x + m[6] * d.y + m[10] * d.z};
}

// The determinant of the upper 3x3 of m (16 floats in column order), expanded along the first row
// in this order: negative for a mirroring transform.
inline float Determinant3(const float* m) {
  const float m00 = m[0], m01 = m[4], m02 = m[8], m10 = m[1], m11 = m[5], m12 = m[9], m20 = m[2], m21 = m[6],
              m22 = m[10];
  return m00 * (m11 * m22 - m21 * m12) - m01 * (m10 * m22 - m20 * m12) + m02 * (m10 * m21 - m20 * m11);
}

// v rotated by the unit quaternion (x, y, z, w): v + w t + q.xyz x t with t = 2 q.xyz x v.
inline V3 Rotate(const float* q, V3 v) {
  const V3 u{q[0], q[1], q[2]};
  const V3 t = Cross(u, v) * 2.0f;
  return v + t * q[3] + Cross(u, t);
}

}  // namespace flare::FLARE_VARIANT
