// The render-thread side of the shared-frame bridge: completes consumer copies into the engine
// texture, confirms presented frames against the published status, and issues the next copy. The
// render thread never waits: locks are tried, queries polled, keyed mutexes taken with a 0 ms wait.
#pragma once
#include <windows.h>
#include <d3d11.h>

#include <cstdint>

#include "IOvrixInterfaces.h"

class SharedFrameBridge;
struct Session;

enum ConfirmResult : int32_t {
  kConfirmed = 0,
  kConfirmBusy = 1,
  kConfirmClosing = 2,
  kConfirmMismatch = 3,
  kConfirmFailed = 4,
};

// One render event for the session id the engine passed (the event id is not used).
void OnRenderEvent(uint64_t sessionId) noexcept;
// The engine's render callback: data carries the session id.
void RenderEventCallback(int eventId, void* data) noexcept;
// Issues one consumer copy into the target; true when it did.
bool CopySharedFrameToTarget(SharedFrameBridge& bridge, uint64_t token, ID3D11Texture2D* target, bool flush,
                             bool newest);
ConfirmResult ConfirmPresentedFrame(Session& session, uint64_t token, double start, double end);
