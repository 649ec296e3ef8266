// Exports of the legacy media-engine player. The player is not built yet: opening fails (null),
// probing reports an unusable file, and every handle call answers its failure value.
#include <windows.h>

#include <cmath>
#include <cstdint>

#include "IOvrixInterfaces.h"

struct VideoMetadata;

namespace {
void Render(int, void*) {}
const char kNotBuilt[] = "Windows decoder or GPU operation failed";
}  // namespace

OVRIX_PLUGIN_EXPORT void OvrixPluginLoad(OvrixInterfaceRegistry*) {}
OVRIX_PLUGIN_EXPORT void OvrixPluginUnload() {}
OVRIX_PLUGIN_EXPORT void* TXPlaybackOpen(const char*) { return nullptr; }
OVRIX_PLUGIN_EXPORT void TXPlaybackClose(void*) {}
OVRIX_PLUGIN_EXPORT int TXPlaybackStatus(void*) { return -1; }
OVRIX_PLUGIN_EXPORT const char* TXPlaybackError(void*) { return kNotBuilt; }
OVRIX_PLUGIN_EXPORT double TXPlaybackTime(void*) { return 0.0; }
OVRIX_PLUGIN_EXPORT void TXPlaybackSet(void*, float, float) {}
OVRIX_PLUGIN_EXPORT int TXVideoProbe(const char*, VideoMetadata*) { return 0; }
OVRIX_PLUGIN_EXPORT void TXPlaybackSeek(void*, double) {}
OVRIX_PLUGIN_EXPORT int TXPlaybackSeeking(void*) { return -1; }
OVRIX_PLUGIN_EXPORT int TXPlaybackExpected(void*, double* start, double* end) {
  if (start) *start = NAN;
  if (end) *end = NAN;
  return -1;
}
OVRIX_PLUGIN_EXPORT void TXPlaybackSynchronize(void*, double) {}
OVRIX_PLUGIN_EXPORT int TXPlaybackFrame(void*, void*, uint32_t*, uint32_t*, double*) { return -1; }
OVRIX_PLUGIN_EXPORT uint64_t TXPlaybackQueueFrame(void*, void*, int) { return 0; }
OVRIX_PLUGIN_EXPORT int TXPlaybackGPUCompleted(void*) { return -1; }
OVRIX_PLUGIN_EXPORT OvrixRenderEventCallback TXPlaybackRenderCallback() { return &Render; }
