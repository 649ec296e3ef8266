// Debug-build checks of what the host promises on the hot paths (table sizes and indices): a
// broken promise traps at once in a debug build; release builds test nothing, as the player expects.
#pragma once

#ifndef NDEBUG
#define FLARE_DEBUG_CHECK(condition) \
  do {                               \
    if (!(condition)) __builtin_trap(); \
  } while (0)
#else
#define FLARE_DEBUG_CHECK(condition) \
  do {                               \
  } while (0)
#endif
