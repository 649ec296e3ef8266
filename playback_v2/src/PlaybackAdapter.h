// The plug-in's process-wide state and the engine's Direct3D 11 device as reported by its device
// events. Every other piece of the plug-in reaches the state through GetPlaybackAdapter().
#pragma once
#include <windows.h>
#include <d3d11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "IOvrixInterfaces.h"
#include "PlaybackOwner.h"

struct Session;

// The engine device of one device event. Sessions opened while it is current keep it, so a
// device reset ends the sessions of the old device instead of letting them touch it.
struct GraphicsEpoch {
  explicit GraphicsEpoch(ID3D11Device* engineDevice);
  ~GraphicsEpoch();
  GraphicsEpoch(const GraphicsEpoch&) = delete;
  GraphicsEpoch& operator=(const GraphicsEpoch&) = delete;

  ID3D11Device* device;               // one reference held
  std::atomic<uint8_t> revoked{0};    // set once a newer epoch (or none) replaces it; never cleared
};

struct PlaybackAdapter {
  static constexpr size_t kSessionSlots = 8;

  std::mutex lock;  // exports only try it; the device-event path takes it blocking
  std::shared_ptr<Session> sessions[kSessionSlots];
  std::shared_ptr<GraphicsEpoch> currentEpoch;
  PlaybackOwner owner;
  struct {
    std::once_flag once;
    HRESULT result = E_UNEXPECTED;  // until the process's one MFStartup has run
  } mediaStartup;
  uint64_t nextSessionId = 1;
  std::atomic<uint64_t> generation{1};
  std::atomic<OvrixInterfaceRegistry*> registry{nullptr};
  std::atomic<OvrixGraphicsInterface*> graphics{nullptr};
};

// The one adapter, created on first use: pins the module, allocates the state and starts the worker
// pool. Throws "cannot pin Ovrix playback adapter" when the module cannot be pinned.
PlaybackAdapter& GetPlaybackAdapter();

// Makes the device (or none) the current epoch: revokes the old one and marks every session whose
// run has not finished closing. A device created single-threaded counts as none.
void InstallGraphicsEpoch(ID3D11Device* device);

// The plug-in's device-event callback.
void OnDeviceEvent(OvrixGfxDeviceEventType eventType) noexcept;

// The bodies of OvrixPluginLoad and OvrixPluginUnload.
void LoadPlugin(OvrixInterfaceRegistry* registry) noexcept;
void UnloadPlugin() noexcept;
