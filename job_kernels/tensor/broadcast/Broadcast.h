// The broadcast record and its walk. A binary operator's output is flat and contiguous; each
// operand describes how it is laid over the output's index space (BroadcastOperand, innermost axis
// first, strides in carry form). A range of output indices is turned into each operand's starting
// digits and offset once (the only divisions), then walked in runs along which each operand is
// either contiguous or one repeated element, so that a run's loop does no index arithmetic.
// Matrix products walk their batch axes with the same descriptor and cursor.
#pragma once
#include "job_kernels/frame/Job.h"

namespace flare::FLARE_VARIANT {

inline constexpr int kBroadcastMaxRank = 8;

// strides[0] is the step along axis 0 (1 or 0); strides[k] for k >= 1 is what the offset gains when
// axis k-1 wraps to 0 and axis k advances: step(k) - shape[k-1] * step(k-1).
struct BroadcastOperand {
  int32_t shape[kBroadcastMaxRank];
  int32_t strides[kBroadcastMaxRank];
  int32_t rank;
  int32_t reserved;
};
static_assert(sizeof(BroadcastOperand) == 72);

struct BroadcastBinaryJobData {
  const void* a;
  const void* b;
  void* output;
  BroadcastOperand operandA;
  BroadcastOperand operandB;
};
static_assert(sizeof(BroadcastBinaryJobData) == 168 && offsetof(BroadcastBinaryJobData, operandB) == 96);

// Offsets wrap in 32 bits as the player's arithmetic does; computed unsigned, so that a record
// outside the contract gives a wrong offset rather than undefined behaviour.
inline int32_t WrapAdd32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int32_t WrapMul32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }

// Where one operand stands: its digits in its own shape and its element offset.
struct BroadcastCursor {
  int32_t pos[kBroadcastMaxRank] = {};
  int32_t offset = 0;

  // Ranks outside 1..8 are clamped so that no read leaves the descriptor.
  static int32_t RankOf(const BroadcastOperand& d) {
    return d.rank < 1 ? 1 : (d.rank > kBroadcastMaxRank ? kBroadcastMaxRank : d.rank);
  }

  // The digits of `index` (> 0) and the offset they give, one division per axis.
  void Position(const BroadcastOperand& d, int32_t index) {
    const int32_t rank = RankOf(d);
    int32_t e = index;
    for (int k = 0; e > 0 && k < rank && d.shape[k] > 0; ++k) {
      pos[k] = e % d.shape[k];
      offset = WrapAdd32(offset, WrapMul32(e, d.strides[k]));
      e /= d.shape[k];
    }
  }

  // Elements left in the current run along axis 0.
  int32_t RowLeft(const BroadcastOperand& d) const { return d.shape[0] - pos[0]; }

  // Moves `run` elements on; a row end carries into the next axes, one addition per axis.
  void Advance(const BroadcastOperand& d, int32_t run) {
    offset = WrapAdd32(offset, WrapMul32(run, d.strides[0]));
    pos[0] += run;
    if (pos[0] != d.shape[0]) return;
    const int32_t rank = RankOf(d);
    for (int k = 0; k + 1 < rank; ++k) {
      pos[k] = 0;
      pos[k + 1] += 1;
      offset = WrapAdd32(offset, d.strides[k + 1]);
      if (pos[k + 1] != d.shape[k + 1]) break;
    }
  }
};

// How the operands lie along one run.
enum class RunCase { Both, BConstant, AConstant, BothConstant };

// Walks output indices [begin, end) in runs: fn(RunCase, offsetA, offsetB, outputIndex, length)
// once per run, in ascending order. A is tested first: when A.strides[0] is 0, B is read
// contiguously. Both strides 0 is outside what a player sends, and reading B along the run would
// then run past a single element: both are taken as constants. A run can only come out empty for
// a record whose shapes do not cover the range; the walk then stops instead of spinning.
template <typename Fn>
inline void WalkBroadcastRange(const BroadcastOperand& da, const BroadcastOperand& db, int32_t begin, int32_t end,
                               Fn&& fn) {
  BroadcastCursor ca, cb;
  if (begin > 0) {
    ca.Position(da, begin);
    cb.Position(db, begin);
  }
  const RunCase runCase = da.strides[0] == 0   ? (db.strides[0] == 0 ? RunCase::BothConstant : RunCase::AConstant)
                          : db.strides[0] == 0 ? RunCase::BConstant
                                               : RunCase::Both;
  int32_t at = begin;
  int32_t count = end - begin;
  while (count > 0) {
    int32_t run = count;
    if (ca.RowLeft(da) < run) run = ca.RowLeft(da);
    if (cb.RowLeft(db) < run) run = cb.RowLeft(db);
    if (run <= 0) return;
    fn(runCase, ca.offset, cb.offset, at, run);
    at += run;
    count -= run;
    if (count <= 0) return;
    ca.Advance(da, run);
    cb.Advance(db, run);
  }
}

}  // namespace flare::FLARE_VARIANT
