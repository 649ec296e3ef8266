// Freestanding support of FlareJobs: the library imports nothing and runs nothing at load time,
// so it carries its own memory routines and marks its exports itself.
#pragma once
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
// The Windows build names its exports in the module-definition file (FlareJobs.def), which can
// spell names with dots and leading digits that the assembler's export directive cannot.
#define FLARE_EXPORT
#define FLARE_SYMBOL(name)
#else
#define FLARE_EXPORT __attribute__((visibility("default")))
// Export names with dots or a leading digit are written as quoted assembler labels.
#define FLARE_SYMBOL(name) __asm__("\"" name "\"")
#endif
