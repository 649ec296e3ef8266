// Linux build only: links the resource compiler's output for the program's .rc into the binary
// and hands it to the platform layer as the program's resources before main runs.
#include <cstddef>

#include "wincompat/resources.h"

asm(".section .rodata\n"
    ".balign 16\n"
    "crash_handler_resources_begin:\n"
    ".incbin \"" CRASH_HANDLER_RES "\"\n"
    "crash_handler_resources_end:\n"
    ".previous\n");
extern "C" const char crash_handler_resources_begin[] asm("crash_handler_resources_begin");
extern "C" const char crash_handler_resources_end[] asm("crash_handler_resources_end");

namespace {
struct Register {
  Register() {
    wincompat_register_program_resources(crash_handler_resources_begin,
                                         (size_t)(crash_handler_resources_end - crash_handler_resources_begin));
  }
} g_register;
}  // namespace
