// The record and loop that the unary element-wise jobs share. For any range and any overlap of
// source and destination, a job gives the result of processing the range one element at a time in
// ascending order: vector blocks run only when the output does not start within one block after
// the input, where a block's stores would overwrite elements it has not read yet.
#pragma once
#include "job_kernels/frame/Job.h"

namespace flare::FLARE_VARIANT {

struct UnaryJobData {
  const void* input;
  void* output;
  union { float f; int32_t i; } parameter0;  // by job; absent for jobs without parameters
  union { float f; int32_t i; } parameter1;
};
static_assert(sizeof(UnaryJobData) == 24 && offsetof(UnaryJobData, parameter0) == 16);

// Block class of a job: 8 and 4 take vector blocks; One takes every element on its own.
enum class BlockClass { One, Four, Eight };

#if defined(FLARE_VARIANT_WIDE) && FLARE_VARIANT_WIDE
inline constexpr bool kWideVariant = true;
#else
inline constexpr bool kWideVariant = false;
#endif

// An element-wise operation: Op is constructed from the job data once per range (reading its
// parameters and any bounds held through pointers then) and provides
//   const In* input; Out* output;           the arrays of the record
//   Out One(In x) const;                    one element
//   template <int N> void Block(const In* in, Out* out) const;
//                                           N consecutive elements (N = 4, 8 or 32), every result
//                                           computed from inputs loaded in that same step.
// ElementwiseOp gives a Block that loads all N inputs first and then applies One; a job replaces
// it with vector code where its results differ from One (for example the 4-lane math routines).
template <typename InT, typename OutT, typename Derived>
struct ElementwiseOp {
  using In = InT;
  using Out = OutT;
  template <int N>
  void Block(const In* in, Out* out) const {
    In loaded[N];
    for (int k = 0; k < N; ++k) loaded[k] = in[k];
    for (int k = 0; k < N; ++k) out[k] = static_cast<const Derived*>(this)->One(loaded[k]);
  }
};

// The block schedule of a class in a variant: ranges of at least `entry` elements whose output
// does not start 1 to `window` bytes after the input take vector blocks.
struct BlockSchedule {
  int entry;
  intptr_t window;
};
template <BlockClass C, bool Wide>
constexpr BlockSchedule ScheduleOf() {
  if constexpr (C == BlockClass::Eight) return Wide ? BlockSchedule{8, 127} : BlockSchedule{8, 31};
  if constexpr (C == BlockClass::Four) return Wide ? BlockSchedule{8, 31} : BlockSchedule{4, 15};
  return BlockSchedule{0, 0};
}

// Processes [begin, end) of one range. OverlapTest false gives the "bare" loops of the jobs whose
// description takes vector blocks without the overlap test.
template <BlockClass C, bool Wide = kWideVariant, bool OverlapTest = true, typename Op>
inline void ProcessElementwiseRange(const Op& op, int32_t begin, int32_t end) {
  using In = typename Op::In;
  using Out = typename Op::Out;
  const In* in = op.input + begin;
  Out* out = op.output + begin;
  const int64_t n = static_cast<int64_t>(end) - begin;
  int64_t i = 0;
  constexpr BlockSchedule schedule = ScheduleOf<C, Wide>();
  if constexpr (C != BlockClass::One) {
    const intptr_t gap = reinterpret_cast<const char*>(op.output) - reinterpret_cast<const char*>(op.input);
    const bool overlapping = OverlapTest && gap >= 1 && gap <= schedule.window;
    if (n >= schedule.entry && !overlapping) {
      if constexpr (C == BlockClass::Eight && Wide) {
        for (; n - i >= 32; i += 32) op.template Block<32>(in + i, out + i);
        for (; n - i >= 8; i += 8) op.template Block<8>(in + i, out + i);
        if (n - i >= 4) {
          op.template Block<4>(in + i, out + i);
          i += 4;
        }
      } else {
        constexpr int B = schedule.entry;
        for (; n - i >= B; i += B) op.template Block<B>(in + i, out + i);
      }
    }
  }
  for (; i < n; ++i) out[i] = op.One(in[i]);
}

// The parallel-for loop of an element-wise job: every range from the player, empty ones skipped.
// Returns the last, false, answer of GetWorkStealingRange.
template <BlockClass C, typename Op, bool Wide = kWideVariant, bool OverlapTest = true>
inline bool RunElementwise(void* jobData, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const Op op(jobData);
    ProcessElementwiseRange<C, Wide, OverlapTest>(op, begin, end);
  });
}

}  // namespace flare::FLARE_VARIANT
