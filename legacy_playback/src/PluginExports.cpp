// Exports of the legacy media-engine player. A null handle gives the export's failure value.
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "FrameCopy.h"
#include "IOvrixInterfaces.h"
#include "Player.h"
#include "Probe.h"
#include "SeekWorker.h"

using legacy::FromHandle;
using legacy::PlayerRef;

// The handle exports below first copy the Player's reference, which keeps the Player alive for the
// length of the call. The handle itself is deleted by TXPlaybackClose and must not be passed in
// again afterwards.
OVRIX_PLUGIN_EXPORT void OvrixPluginLoad(OvrixInterfaceRegistry* registry) { legacy::LoadPlugin(registry); }
OVRIX_PLUGIN_EXPORT void OvrixPluginUnload() { legacy::UnloadPlugin(); }
OVRIX_PLUGIN_EXPORT void* TXPlaybackOpen(const char* path) { return legacy::OpenPlayer(path); }
OVRIX_PLUGIN_EXPORT void TXPlaybackClose(void* handle) { legacy::ClosePlayer(handle); }

// 0 while opening, 1 once the engine can play, -1 after a failure.
OVRIX_PLUGIN_EXPORT int TXPlaybackStatus(void* handle) {
  PlayerRef p = FromHandle(handle);
  return p ? p->status.load() : -1;
}

OVRIX_PLUGIN_EXPORT const char* TXPlaybackError(void* handle) {
  PlayerRef p = FromHandle(handle);
  return p ? p->errorText.load() : nullptr;
}

OVRIX_PLUGIN_EXPORT double TXPlaybackTime(void* handle) {
  PlayerRef p = FromHandle(handle);
  return p ? p->engine->GetCurrentTime() : std::numeric_limits<double>::quiet_NaN();
}

OVRIX_PLUGIN_EXPORT void TXPlaybackSet(void* handle, float play, float volume) {
  PlayerRef p = FromHandle(handle);
  if (!p) return;
  p->engine->SetVolume((double)volume);
  // A negative or NaN `play` matches neither branch, so such a call changes the volume alone.
  if (play > 0 && p->engine->IsPaused()) p->engine->Play();
  else if (play == 0 && !p->engine->IsPaused()) p->engine->Pause();
}

OVRIX_PLUGIN_EXPORT int TXVideoProbe(const char* path, legacy::VideoMetadata* out) {
  return legacy::ProbeVideo(path, out);
}

OVRIX_PLUGIN_EXPORT void TXPlaybackSeek(void* handle, double seconds) {
  if (PlayerRef p = FromHandle(handle)) legacy::RequestSeek(p, seconds);
}

OVRIX_PLUGIN_EXPORT int TXPlaybackSeeking(void* handle) {
  PlayerRef p = FromHandle(handle);
  return p ? legacy::Seeking(*p) : -1;
}

OVRIX_PLUGIN_EXPORT int TXPlaybackExpected(void* handle, double* start, double* end) {
  PlayerRef p = FromHandle(handle);
  if (!p) return -1;
  return legacy::Expected(*p, start, end);
}

OVRIX_PLUGIN_EXPORT void TXPlaybackSynchronize(void* handle, double seconds) {
  if (PlayerRef p = FromHandle(handle)) legacy::Synchronize(*p, seconds);
}

// Returns 1 for a new frame, 0 when there is none yet or a seek is unfinished, and -1 on failure.
// The outputs are written only with 1, and each may be null.
OVRIX_PLUGIN_EXPORT int TXPlaybackFrame(void* handle, void*, uint32_t* width, uint32_t* height, double* seconds) {
  PlayerRef p = FromHandle(handle);
  if (!p) return -1;
  if (legacy::Seeking(*p) != 0) return 0;
  LONGLONG pts = 0;
  HRESULT hr = p->engine->OnVideoStreamTick(&pts);
  // S_FALSE has to be tested by itself, because FAILED does not catch it: the engine has no new
  // frame to show.
  if (hr == S_FALSE) return 0;
  if (FAILED(hr)) return -1;
  DWORD w = 0, h = 0;
  if (FAILED(p->engine->GetNativeVideoSize(&w, &h))) return -1;
  if (width) *width = w;
  if (height) *height = h;
  // The engine counts in units of 100 ns, so 15,000,000 becomes 1.5 seconds.
  if (seconds) *seconds = (double)pts / 10000000.0;
  return 1;
}

// The returned id is what the render callback expects as its data; 0 means that nothing was
// queued.
OVRIX_PLUGIN_EXPORT uint64_t TXPlaybackQueueFrame(void* handle, ID3D11Texture2D* target, int frame) {
  PlayerRef p = FromHandle(handle);
  return p ? legacy::QueueFrame(p, target, frame) : 0;
}

OVRIX_PLUGIN_EXPORT int TXPlaybackGPUCompleted(void* handle) {
  PlayerRef p = FromHandle(handle);
  // An error hides the progress made so far, so a caller waiting for a frame number sees -1
  // instead of waiting on.
  if (!p || p->status.load() < 0) return -1;
  return p->gpuCompleted.load();
}

OVRIX_PLUGIN_EXPORT OvrixRenderEventCallback TXPlaybackRenderCallback() { return &legacy::Render; }
