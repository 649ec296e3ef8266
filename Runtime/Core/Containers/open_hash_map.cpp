/*
 * Supplies the read-only slot that empty maps share and the two key hashes of the table.
 */
#include "Runtime/Core/Containers/open_hash_map.h"

#include <xxhash.h>

namespace detail {
// The first word equals kEmptyHash; the rest are zero.
alignas(16) const uint32_t kOpenHashEmptySlot[32] = {0xFFFFFFFFu};
}

uint32_t OpenHashString(const char* data, size_t length) { return XXH32(data, length, kOpenHashStringSeed); }

uint32_t OpenHashInt(uint32_t a) {
  a = (a + 0x7ed55d16) + (a << 12);
  a = (a ^ 0xc761c23c) ^ (a >> 19);
  a = (a + 0x165667b1) + (a << 5);
  a = (a + 0xd3a2646c) ^ (a << 9);
  a = (a + 0xfd7046c5) + (a << 3);
  a = (a ^ 0xb55a4f09) ^ (a >> 16);
  return a;
}
