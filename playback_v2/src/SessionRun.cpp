// The session's run on its pool worker: Media Foundation start-up, the decoder device on the engine's
// adapter, the playback loop, and then retirement of the shared-frame bridge so that no frame is left
// half-published between the two devices.
#include <d3d11.h>
#include <dxgi.h>
#include <mfapi.h>
#include <wrl/client.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "ControlledPlayback.h"
#include "Mp4Probe.h"
#include "Session.h"
#include "SessionStatus.h"
#include "SharedFrameBridge.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr ULONG kMediaFoundationVersion = 0x20070;
// Retirement that keeps failing (a removed device fails every query), or that cannot progress any
// more, gives up after this long.
constexpr auto kRetirementGiveUp = std::chrono::seconds(3);

void CheckClosingGeneration(Session& s) {
  if (s.generation != GetPlaybackAdapter().generation.load()) s.closing.store(1);
}

bool Revoked(const GraphicsEpoch* epoch) { return !epoch || epoch->revoked.load(); }

void StartMediaFoundation(PlaybackAdapter& adapter) {
  std::call_once(adapter.mediaStartup.once,
                 [&] { adapter.mediaStartup.result = MFStartup(kMediaFoundationVersion, 0); });
  CheckHresult(adapter.mediaStartup.result, "adapter MFStartup");
}

// Lets go of every reference a slot holds; used when retirement no longer waits for the slot.
void AbandonSlot(SharedFrameSlot& slot) {
  slot.sourceView.Reset();
  slot.sourceTexture.Reset();
  slot.consumerTarget.Reset();
  slot.state.store(kSlotFree);
}

// One retirement attempt; true when every slot is free and the session no longer names the bridge.
bool RetireAttempt(Session& s, SharedFrameBridge& b) {
  PublishSharedFrames(b);  // producer copies that completed become published frames
  std::unique_lock<std::mutex> lock(s.bridgeLock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (!b.closed.load()) throw std::runtime_error("retirement requires closed bridge");
  for (SharedFrameSlot& slot : b.slots) {
    if (slot.state.load() != kSlotPublished) continue;
    if (!AcquireSharedKey(slot.producerMutex.Get(), 1)) continue;
    CheckHresult(slot.producerMutex->ReleaseSync(0), "retire unread producer frame");
    slot.state.store(kSlotFree);
  }
  // The render thread returns consumer copies only while it still serves the session: once the
  // device is revoked or the render side failed it skips the session, so nothing would come back.
  if (Revoked(s.epoch.get()) || s.renderFailed.load()) {
    for (SharedFrameSlot& slot : b.slots)
      if (slot.state.load() == kSlotConsumerCopy) AbandonSlot(slot);
  }
  for (const SharedFrameSlot& slot : b.slots)
    if (slot.state.load() != kSlotFree) return false;
  s.bridge = nullptr;
  return true;
}

void RetireBridge(Session& s, SharedFrameBridge* bridge) {
  {
    std::lock_guard<std::mutex> lock(s.bridgeLock);
    bridge->closed.store(1);
  }
  // While render events can still return slots, retirement waits for them. Attempts that keep
  // failing, or that make no progress once nothing can come back (device revoked, render side
  // failed), give up after a while instead of holding the worker for ever.
  std::chrono::steady_clock::time_point stuckSince{};
  bool stuck = false;
  std::string reason;
  for (;;) {
    bool failed = false;
    try {
      if (RetireAttempt(s, *bridge)) break;
    } catch (const std::exception& e) {
      s.renderFailed.store(1);
      failed = true;
      reason = e.what();
    }
    const bool abandoned = Revoked(s.epoch.get()) || s.renderFailed.load();
    if (failed || abandoned) {
      const auto now = std::chrono::steady_clock::now();
      if (!stuck) {
        stuck = true;
        stuckSince = now;
      } else if (now - stuckSince >= kRetirementGiveUp) {
        if (reason.empty()) reason = "shared frames still in use";
        fprintf(stderr, "[NativePlaybackV2] Shared frame retirement abandoned: %s\n", reason.c_str());
        std::lock_guard<std::mutex> lock(s.bridgeLock);
        for (SharedFrameSlot& slot : bridge->slots) AbandonSlot(slot);
        s.bridge = nullptr;
        break;
      }
    } else {
      stuck = false;
    }
    Sleep(2);
  }
  DestroySharedFrameBridge(bridge);
}

void Play(const std::basic_string<WCHAR>& path, Session& s, PlaybackOwner::Ticket& ticket,
          ID3D11Device* decoderDevice, SharedFrameBridge*& bridge) {
  SessionCallbacks cb;
  cb.decoderDevice = decoderDevice;
  cb.audioWanted = s.hasAudio;
  cb.createBridge = [&s, &bridge, decoderDevice](ID3D11Device*, uint32_t width, uint32_t height) {
    if (Revoked(s.epoch.get())) throw std::runtime_error("Ovrix graphics device was revoked");
    SharedFrameBridge* made = CreateSharedFrameBridge(decoderDevice, s.epoch->device, width, height);
    SharedFrameBridge* old = bridge;
    {
      std::lock_guard<std::mutex> lock(s.bridgeLock);
      s.bridge = made;
    }
    bridge = made;
    if (old) DestroySharedFrameBridge(old);
  };
  cb.metadataReady = [&s, &path](const VideoMetadata& metadata) {
    s.metadata = metadata;
    if (!s.hasAudio) s.videoTrackDuration = ProbeVideoTrackDuration(path);
    s.metadataReady.store(1, std::memory_order_release);
  };
  cb.gpuHandoff = [&s, &bridge] {
    CheckClosingGeneration(s);
    if (s.renderFailed.load()) throw std::runtime_error("Ovrix GPU handoff failed");
    if (Revoked(s.epoch.get())) {
      s.closing.store(1);
    } else if (bridge) {
      PublishSharedFrames(*bridge);
    }
  };
  cb.gpuJobCopy = [&bridge](const GPUJob& job, uint64_t token) {
    return bridge && CopyToSharedFrame(*bridge, job, token);
  };
  RunControlledPlayback(path, s, ticket, cb);
}

}  // namespace

void RunSession(const std::basic_string<WCHAR>& path, const std::shared_ptr<Session>& session,
                PlaybackOwner::Ticket& ticket) {
  Session& s = *session;
  PlaybackAdapter& adapter = GetPlaybackAdapter();
  CheckClosingGeneration(s);

  ComPtr<ID3D11Device> decoderDevice;
  SharedFrameBridge* bridge = nullptr;
  try {
    StartMediaFoundation(adapter);
    if (!s.closing.load() && !Revoked(s.epoch.get())) {
      ComPtr<IDXGIDevice> dxgi;
      CheckHresult(s.epoch->device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgi.GetAddressOf())),
                   "Ovrix DXGI device");
      ComPtr<IDXGIAdapter> engineAdapter;
      CheckHresult(dxgi->GetAdapter(&engineAdapter), "Ovrix adapter");
      CheckHresult(D3D11CreateDevice(engineAdapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0x820, nullptr, 0,
                                     D3D11_SDK_VERSION, &decoderDevice, nullptr, nullptr),
                   "same-adapter decoder device");
      Play(path, s, ticket, decoderDevice.Get(), bridge);
    }
  } catch (const std::exception& e) {
    while (!PublishSessionError(s, e.what()) && !s.closing.load()) Sleep(1);
  }
  s.runEnded.store(1);

  if (bridge) RetireBridge(s, bridge);

  // The bound texture is released outside the lock.
  ID3D11Texture2D* target = nullptr;
  std::shared_ptr<GraphicsEpoch> epoch;
  {
    std::lock_guard<std::mutex> lock(s.bridgeLock);
    target = s.target;
    s.target = nullptr;
    epoch = std::move(s.epoch);
  }
  if (target) target->Release();
  decoderDevice.Reset();
}
