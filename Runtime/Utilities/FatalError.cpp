/*
 * Flushes standard output, then aborts, since abort need not write buffered text.
 */
#include "Runtime/Utilities/FatalError.h"

#include <cstdio>
#include <cstdlib>

[[noreturn]] void AbortOnFatalError() {
  fflush(stdout);
  abort();
}
