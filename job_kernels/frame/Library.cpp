// FlareJobs library frame: the initialisation export. Kernels are registered by later sources.
#include "job_kernels/frame/Freestanding.h"

extern "C" FLARE_EXPORT void flare_initialize(void* (*resolve)(const char* name)) FLARE_SYMBOL("flare.initialize");

extern "C" void flare_initialize(void* (*resolve)(const char* name)) { (void)resolve; }
