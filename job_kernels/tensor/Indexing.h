// What the indexing jobs (gathers, scatters, pooling boxes, padding) share: the wrap of a negative
// index and the bounds check after it, and the 32-bit float patterns they write.
#pragma once
#include "job_kernels/frame/Job.h"
#include "job_kernels/tensor/broadcast/BroadcastJob.h"

namespace flare::FLARE_VARIANT {
namespace indexing {

using broadcast::TruncToInt;

// A negative index counts from the end of its axis. A model's index outside the axis must not
// become a read or write outside the tensor, so the wrapped index is checked: one unsigned compare
// covers both ends. Returns whether the index addresses an element; *index holds the wrapped value.
inline bool WrapIndex(int32_t h, int32_t extent, int32_t* index) {
  if (h < 0) h = WrapAdd32(h, extent);
  *index = h;
  return static_cast<uint32_t>(h) < static_cast<uint32_t>(extent);
}

inline float FloatFromBits(uint32_t bits) { return __builtin_bit_cast(float, bits); }
inline uint32_t BitsOfFloat(float value) { return __builtin_bit_cast(uint32_t, value); }

// Copies count 32-bit words: short runs (a gathered row, say) inline, 16 bytes at a time, long
// ones through CopyBytes. The ranges do not overlap.
inline void CopyWords(uint32_t* destination, const uint32_t* source, int64_t count) {
  if (count >= 64) {
    CopyBytes(destination, source, static_cast<uint64_t>(count) * 4);
    return;
  }
  int64_t i = 0;
  for (; i + 4 <= count; i += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i)));
  for (; i < count; ++i) destination[i] = source[i];
}

constexpr float kLowestFloat = -3.4028235e38f;  // running maxima start here, not at -inf

}  // namespace indexing
}  // namespace flare::FLARE_VARIANT
