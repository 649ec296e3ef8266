// Exports of the video playback plug-in. The playback engine behind them is not built yet, so
// every session call reports "no usable engine device" (-3) and every job call fails.
#include <windows.h>

#include <cstdint>

#include "IOvrixInterfaces.h"

struct VideoMetadata;
struct PollStatus;
struct FrameTimingInfo;

namespace {
void OnRenderEvent(int, void*) {}
}  // namespace

OVRIX_PLUGIN_EXPORT void OvrixPluginLoad(OvrixInterfaceRegistry*) {}
OVRIX_PLUGIN_EXPORT void OvrixPluginUnload() {}
OVRIX_PLUGIN_EXPORT int TXV2Open(const WCHAR*, uint64_t* sessionId) {
  if (sessionId) *sessionId = 0;
  return -3;
}
OVRIX_PLUGIN_EXPORT int TXV2OpenVideo(const WCHAR*, uint64_t* sessionId) {
  if (sessionId) *sessionId = 0;
  return -3;
}
OVRIX_PLUGIN_EXPORT int TXV2BindTarget(uint64_t, void*) { return -1; }
OVRIX_PLUGIN_EXPORT int TXV2Submit(uint64_t, double, int) { return -1; }
OVRIX_PLUGIN_EXPORT int TXV2Step(uint64_t, int) { return -1; }
OVRIX_PLUGIN_EXPORT int TXV2Poll(uint64_t, PollStatus*) { return -1; }
OVRIX_PLUGIN_EXPORT int TXV2FrameTiming(uint64_t, FrameTimingInfo*) { return -1; }
OVRIX_PLUGIN_EXPORT int TXV2Metadata(uint64_t, VideoMetadata*) { return -1; }
OVRIX_PLUGIN_EXPORT int TXV2MetadataWithVideoDuration(uint64_t, VideoMetadata*, double*) { return -1; }
OVRIX_PLUGIN_EXPORT OvrixRenderEventCallback TXV2RenderCallback() { return &OnRenderEvent; }
OVRIX_PLUGIN_EXPORT int TXV2Close(uint64_t) { return -1; }
OVRIX_PLUGIN_EXPORT int TXV2CloseAll() { return -3; }
OVRIX_PLUGIN_EXPORT uint64_t TXCompatibilityStart(const char*, const char*, int) { return 0; }
OVRIX_PLUGIN_EXPORT int TXCompatibilityStatus(uint64_t) { return -1; }
OVRIX_PLUGIN_EXPORT const char* TXCompatibilityError(uint64_t) { return "compatibility jobs are not built"; }
OVRIX_PLUGIN_EXPORT int TXCompatibilityCancel(uint64_t) { return -1; }
OVRIX_PLUGIN_EXPORT int TXCompatibilityRelease(uint64_t) { return -1; }
