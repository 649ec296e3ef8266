// How a Linux program gets its Windows resources: the build compiles the program's .rc into a
// .res file (the resource compiler's binary output) and links it in; this call hands those bytes
// to the layer as the resources of the main module.
#pragma once
#include <cstddef>

extern "C" void wincompat_register_program_resources(const void* res, size_t size);
