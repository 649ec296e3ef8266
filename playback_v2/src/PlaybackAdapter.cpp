#include "PlaybackAdapter.h"

#include <stdexcept>

#include "Session.h"

namespace {

// An address inside this module, for pinning it.
const char kModuleAnchor = 0;

PlaybackAdapter* CreatePlaybackAdapter() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCWSTR>(&kModuleAnchor), &self))
    throw std::runtime_error("cannot pin Ovrix playback adapter");
  // Never freed: the module is pinned, and the worker threads keep running through process exit,
  // so destroying the state at exit would pull it from under them.
  return new PlaybackAdapter();
}

}  // namespace

GraphicsEpoch::GraphicsEpoch(ID3D11Device* engineDevice) : device(engineDevice) { device->AddRef(); }

GraphicsEpoch::~GraphicsEpoch() { device->Release(); }

PlaybackAdapter& GetPlaybackAdapter() {
  // A throwing first use leaves the static unset, so the next use tries again.
  static PlaybackAdapter* adapter = CreatePlaybackAdapter();
  return *adapter;
}

void InstallGraphicsEpoch(ID3D11Device* device) {
  if (device && (device->GetCreationFlags() & D3D11_CREATE_DEVICE_SINGLETHREADED)) device = nullptr;
  std::shared_ptr<GraphicsEpoch> epoch;
  if (device) epoch = std::make_shared<GraphicsEpoch>(device);

  PlaybackAdapter& adapter = GetPlaybackAdapter();
  std::shared_ptr<Session> sessions[PlaybackAdapter::kSessionSlots];
  {
    std::lock_guard<std::mutex> lock(adapter.lock);
    adapter.currentEpoch.swap(epoch);  // epoch now holds the old one
    for (size_t i = 0; i < PlaybackAdapter::kSessionSlots; ++i) sessions[i] = adapter.sessions[i];
    if (epoch) epoch->revoked.store(1);
  }
  // Sessions whose run already returned keep their closing flag as it is.
  for (auto& session : sessions)
    if (session && session->ticket && !session->ticket->finished.load()) session->closing.store(1);
}

void OnDeviceEvent(OvrixGfxDeviceEventType eventType) noexcept {
  try {
    PlaybackAdapter& adapter = GetPlaybackAdapter();
    switch (eventType) {
      case kOvrixGfxDeviceEventInitialize:
      case kOvrixGfxDeviceEventAfterReset: {
        ID3D11Device* device = nullptr;
        if (OvrixInterfaceRegistry* registry = adapter.registry.load()) {
          auto* d3d11 = static_cast<OvrixD3D11Interface*>(registry->GetInterface(kOvrixD3D11InterfaceGUID));
          OvrixGraphicsInterface* graphics = adapter.graphics.load();
          if (graphics && graphics->GetRenderer() == kOvrixGfxRendererD3D11 && d3d11) device = d3d11->GetDevice();
        }
        InstallGraphicsEpoch(device);
        break;
      }
      case kOvrixGfxDeviceEventShutdown:
      case kOvrixGfxDeviceEventBeforeReset:
        InstallGraphicsEpoch(nullptr);
        break;
      default:
        break;
    }
  } catch (...) {
    // Nothing may unwind into the engine.
  }
}

void LoadPlugin(OvrixInterfaceRegistry* registry) noexcept {
  try {
    PlaybackAdapter& adapter = GetPlaybackAdapter();
    adapter.registry.store(registry);
    auto* graphics = registry ? static_cast<OvrixGraphicsInterface*>(registry->GetInterface(kOvrixGraphicsInterfaceGUID))
                              : nullptr;
    adapter.graphics.store(graphics);
    if (graphics) graphics->RegisterDeviceEventCallback(&OnDeviceEvent);
    OnDeviceEvent(kOvrixGfxDeviceEventInitialize);  // picks up a device that already exists
  } catch (...) {
  }
}

void UnloadPlugin() noexcept {
  try {
    PlaybackAdapter& adapter = GetPlaybackAdapter();
    if (OvrixGraphicsInterface* graphics = adapter.graphics.load())
      graphics->UnregisterDeviceEventCallback(&OnDeviceEvent);
    InstallGraphicsEpoch(nullptr);
    adapter.graphics.store(nullptr);
    adapter.registry.store(nullptr);
  } catch (...) {
  }
}
