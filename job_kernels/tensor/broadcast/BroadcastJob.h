// The loop of the broadcast binary jobs: every range walked in runs (Broadcast.h), and each run
// computed by the job's operation, written once as a template over the lane type (a float or
// int32 for single elements, 4- or 8-lane vectors for blocks). The constant operand of a run is
// read once, before the run. Every operation here gives the same result in a vector lane as for a
// single element, so blocking never shows in the output; the wider variant takes wider steps.
#pragma once
#include "job_kernels/tensor/broadcast/Broadcast.h"
#include "job_kernels/tensor/unary/UnaryLanes.h"

namespace flare::FLARE_VARIANT {
namespace broadcast {

using unary::Sel;

// ---- lanes of an element type ----
template <class T, int W>
struct Lanes;
template <class T>
struct Lanes<T, 1> {
  using V = T;
  static V Load(const T* p) { return *p; }
  static V Splat(T x) { return x; }
  static void Store(T* p, V v) { *p = v; }
};
template <>
struct Lanes<float, 4> {
  using V = f4;
  static V Load(const float* p) { return _mm_loadu_ps(p); }
  static V Splat(float x) { return _mm_set1_ps(x); }
  static void Store(float* p, V v) { _mm_storeu_ps(p, v); }
};
template <>
struct Lanes<int32_t, 4> {
  using V = i4;
  static V Load(const int32_t* p) { return (i4)_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static V Splat(int32_t x) { return i4{} + x; }
  static void Store(int32_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), (__m128i)v); }
};
#if FLARE_MATH_AVX2
template <>
struct Lanes<float, 8> {
  using V = f8;
  static V Load(const float* p) { return _mm256_loadu_ps(p); }
  static V Splat(float x) { return _mm256_set1_ps(x); }
  static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
};
template <>
struct Lanes<int32_t, 8> {
  using V = i8;
  static V Load(const int32_t* p) { return (i8)_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static V Splat(int32_t x) { return i8{} + x; }
  static void Store(int32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), (__m256i)v); }
};
inline constexpr int kLaneWidth = 8;
#else
inline constexpr int kLaneWidth = 4;
#endif

// ---- lane-generic helpers the operations use ----
inline i4 Sel(i4 m, i4 a, i4 b) { return m ? a : b; }
inline int32_t Sel(bool m, int32_t a, int32_t b) { return m ? a : b; }
#if FLARE_MATH_AVX2
inline i8 Sel(i8 m, i8 a, i8 b) { return m ? a : b; }
#endif

// Integer sums, differences and products wrap: computed on unsigned lanes.
inline int32_t WrapAdd(int32_t a, int32_t b) { return WrapAdd32(a, b); }
inline int32_t WrapSub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
inline int32_t WrapMul(int32_t a, int32_t b) { return WrapMul32(a, b); }
typedef uint32_t u4 __attribute__((vector_size(16)));
inline i4 WrapAdd(i4 a, i4 b) { return (i4)((u4)a + (u4)b); }
inline i4 WrapSub(i4 a, i4 b) { return (i4)((u4)a - (u4)b); }
inline i4 WrapMul(i4 a, i4 b) { return (i4)((u4)a * (u4)b); }
#if FLARE_MATH_AVX2
typedef uint32_t u8 __attribute__((vector_size(32)));
inline i8 WrapAdd(i8 a, i8 b) { return (i8)((u8)a + (u8)b); }
inline i8 WrapSub(i8 a, i8 b) { return (i8)((u8)a - (u8)b); }
inline i8 WrapMul(i8 a, i8 b) { return (i8)((u8)a * (u8)b); }
#endif

// int32 to float32 rounds to nearest; float32 to int32 truncates, and NaN or a value outside
// [-2^31, 2^31) gives INT_MIN, which is what the processor's conversion does.
inline float ToFloat(int32_t x) { return static_cast<float>(x); }
inline f4 ToFloat(i4 x) { return _mm_cvtepi32_ps((__m128i)x); }
inline float ToFloat(float x) { return x; }
inline f4 ToFloat(f4 x) { return x; }
inline int32_t TruncToInt(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }
inline i4 TruncToInt(f4 x) { return (i4)_mm_cvttps_epi32(x); }
#if FLARE_MATH_AVX2
inline f8 ToFloat(i8 x) { return _mm256_cvtepi32_ps((__m256i)x); }
inline f8 ToFloat(f8 x) { return x; }
inline i8 TruncToInt(f8 x) { return (i8)_mm256_cvttps_epi32(x); }
#endif

inline float Atan2(float y, float x) { return MathAtan2f(y, x); }
inline f4 Atan2(f4 y, f4 x) { return MathAtan2f4(y, x); }
#if FLARE_MATH_AVX2
inline f8 Atan2(f8 y, f8 x) { return MathAtan2f8(y, x); }
#endif

// A per-element routine applied lane by lane (for the operations that have no vector form).
template <class V, class Fn>
inline V EachLane(V a, V b, Fn fn) {
  if constexpr (sizeof(V) == 4) {
    return fn(a, b);
  } else {
    constexpr int n = sizeof(V) / 4;
    using T = decltype(a[0] + 0);
    T x[n], y[n];
    for (int l = 0; l < n; ++l) x[l] = a[l], y[l] = b[l];
    V r = a;
    for (int l = 0; l < n; ++l) r[l] = fn(x[l], y[l]);
    return r;
  }
}

// ---- the job loop ----
// An operation Op: constructed from the job data once per range, it holds
//   using A, B, Out;                           element types
//   static constexpr int kBlock;                8 or 4 (vector steps), 1 (element by element)
//   const A* a; const B* b; Out* out;           the record's arrays
//   const BroadcastOperand* da; *db;            the descriptors
//   template <class VA, class VB> auto F(VA, VB) const;   the operation on lanes
template <class Op, RunCase C>
inline void ApplyRun(const Op& op, const typename Op::A* pa, const typename Op::B* pb, typename Op::Out* out,
                     int32_t n) {
  using A = typename Op::A;
  using B = typename Op::B;
  using Out = typename Op::Out;
  // The constant operand, read once before the run.
  constexpr bool aConstant = C == RunCase::AConstant || C == RunCase::BothConstant;
  constexpr bool bConstant = C == RunCase::BConstant || C == RunCase::BothConstant;
  const A a0 = aConstant ? pa[0] : A{};
  const B b0 = bConstant ? pb[0] : B{};
  int32_t j = 0;
  if constexpr (Op::kBlock > 1) {
    constexpr int W = kLaneWidth;
    constexpr int Step = Op::kBlock > W ? Op::kBlock : W;
    using LA = Lanes<A, W>;
    using LB = Lanes<B, W>;
    const typename LA::V va0 = LA::Splat(a0);
    const typename LB::V vb0 = LB::Splat(b0);
    for (; n - j >= Step; j += Step)
      for (int l = 0; l < Step; l += W) {
        const typename LA::V va = aConstant ? va0 : LA::Load(pa + j + l);
        const typename LB::V vb = bConstant ? vb0 : LB::Load(pb + j + l);
        Lanes<Out, W>::Store(out + j + l, op.F(va, vb));
      }
  }
  for (; j < n; ++j) {
    const A a = aConstant ? a0 : pa[j];
    const B b = bConstant ? b0 : pb[j];
    out[j] = op.F(a, b);
  }
}

template <class Op>
inline void ProcessBroadcastRange(const Op& op, int32_t begin, int32_t end) {
  WalkBroadcastRange(*op.da, *op.db, begin, end,
                     [&op](RunCase c, int32_t offA, int32_t offB, int32_t at, int32_t run) {
                       const typename Op::A* pa = op.a + static_cast<int64_t>(offA);
                       const typename Op::B* pb = op.b + static_cast<int64_t>(offB);
                       typename Op::Out* out = op.out + static_cast<int64_t>(at);
                       if (c == RunCase::Both) ApplyRun<Op, RunCase::Both>(op, pa, pb, out, run);
                       else if (c == RunCase::BConstant) ApplyRun<Op, RunCase::BConstant>(op, pa, pb, out, run);
                       else if (c == RunCase::AConstant) ApplyRun<Op, RunCase::AConstant>(op, pa, pb, out, run);
                       else ApplyRun<Op, RunCase::BothConstant>(op, pa, pb, out, run);
                     });
}

template <class Op>
inline bool RunBroadcastJob(void* jobData, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const Op op(jobData);
    ProcessBroadcastRange(op, begin, end);
  });
}

// The arrays and descriptors of a BroadcastBinaryJobData.
template <class AT, class BT, class OutT, int Block>
struct BinaryOp {
  using A = AT;
  using B = BT;
  using Out = OutT;
  static constexpr int kBlock = Block;
  const A* a;
  const B* b;
  Out* out;
  const BroadcastOperand* da;
  const BroadcastOperand* db;
  explicit BinaryOp(const void* jobData) {
    const BroadcastBinaryJobData* d = static_cast<const BroadcastBinaryJobData*>(jobData);
    a = static_cast<const A*>(d->a);
    b = static_cast<const B*>(d->b);
    out = static_cast<Out*>(d->output);
    da = &d->operandA;
    db = &d->operandB;
  }
};

}  // namespace broadcast

// A broadcast job whose operation on lanes a, b is the body given.
#define FLARE_BROADCAST_JOB(name, AT, BT, OutT, block, ...)              \
  namespace {                                                           \
  struct name##Op : broadcast::BinaryOp<AT, BT, OutT, block> {          \
    using BinaryOp::BinaryOp;                                           \
    template <class VA, class VB>                                       \
    auto F(VA a, VB b) const {                                          \
      __VA_ARGS__                                                       \
    }                                                                   \
  };                                                                    \
  }                                                                     \
  bool name(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) { \
    return broadcast::RunBroadcastJob<name##Op>(jobData, ranges, jobIndex);              \
  }

}  // namespace flare::FLARE_VARIANT
