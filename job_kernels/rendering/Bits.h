// Bit counting and bit walks of the rendering jobs, written out so that neither variant needs the
// compiler's builtins: their population count may become a libgcc call, and their trailing-zero
// count (like the known table idioms) becomes tzcnt, which the baseline processor need not have.
#pragma once
#include <stdint.h>

namespace flare::FLARE_VARIANT {

// The bit-parallel population count: pairs, nibbles, bytes, then the byte sum in the top byte.
inline int32_t PopCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<int32_t>((x * 0x0101010101010101ull) >> 56);
}

// The index of the lowest set bit of a non-zero word, by halving.
inline int32_t LowestSetBit(uint64_t x) {
  int32_t n = 0;
  for (int32_t half = 32; half > 0; half >>= 1) {
    const uint64_t low = x & ((uint64_t{1} << half) - 1);
    if (low == 0) {
      n += half;
      x >>= half;
    } else {
      x = low;
    }
  }
  return n;
}

// Calls visit(k) for each set bit of mask from the lowest.
template <typename Visit>
inline void ForEachSetBit(uint64_t mask, Visit&& visit) {
  while (mask != 0) {
    visit(LowestSetBit(mask));
    mask &= mask - 1;
  }
}

// Indices of at most 64 items share one 64-bit selection mask.
inline constexpr int32_t kMaskBlock = 64;

// Calls block(blockBegin, length) for [begin, end) in blocks of at most 64 indices from begin.
template <typename Block>
inline void ForEachBlock(int32_t begin, int32_t end, Block&& block) {
  for (int32_t b = begin; b < end; b += kMaskBlock) block(b, end - b > kMaskBlock ? kMaskBlock : end - b);
}

// A set of the values 0..511, one bit each (the caller clears it).
struct BitSet512 {
  uint64_t words[8];
  void Clear() {
    for (uint64_t& w : words) w = 0;
  }
  // True when v was not yet in the set.
  bool Insert(uint32_t v) {
    uint64_t& w = words[(v >> 6) & 7];
    const uint64_t bit = uint64_t{1} << (v & 63);
    const bool fresh = (w & bit) == 0;
    w |= bit;
    return fresh;
  }
  bool Contains(uint32_t v) const { return (words[(v >> 6) & 7] >> (v & 63)) & 1u; }
  int32_t Count() const {
    int32_t n = 0;
    for (uint64_t w : words) n += PopCount(w);
    return n;
  }
  // Calls visit(v) for each member in ascending order.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (int32_t k = 0; k < 8; ++k) ForEachSetBit(words[k], [&](int32_t b) { visit(static_cast<uint32_t>(64 * k + b)); });
  }
};

}  // namespace flare::FLARE_VARIANT
