// The player stand-in for the video playback plug-in: creates the engine's Direct3D 11 device on the
// simulated adapter, hands it to the plug-in through the registry's D3D11 interface, sends device
// events and calls the TXV2 exports as the application's scripts do.
#pragma once
#include <d3d11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "IOvrixInterfaces.h"
#include "host/PluginHost.h"

namespace host {

// The exports as the scripts bind them (raw records are passed as the scripts' own buffers).
struct PlaybackV2Exports {
  int32_t (*Open)(const char16_t* path, uint64_t* outId) = nullptr;
  int32_t (*OpenVideo)(const char16_t* path, uint64_t* outId) = nullptr;
  int32_t (*Close)(uint64_t id) = nullptr;
  void (*CloseAll)() = nullptr;
  int32_t (*BindTarget)(uint64_t id, ID3D11Texture2D* texture) = nullptr;
  int32_t (*Submit)(uint64_t id, uint64_t token, double seconds, uint32_t playing, float gain,
                    uint64_t* outRequest) = nullptr;
  int32_t (*Step)(uint64_t id, uint64_t token, double seconds, uint64_t* outRequest) = nullptr;
  int32_t (*Poll)(uint64_t id, void* status400) = nullptr;
  int32_t (*FrameTiming)(uint64_t id, uint64_t frameToken, double* timing10) = nullptr;
  int32_t (*Metadata)(uint64_t id, double* metadata6) = nullptr;
  int32_t (*MetadataWithVideoDuration)(uint64_t id, double* metadata6, double* videoDuration) = nullptr;
  OvrixRenderEventCallback (*RenderCallback)() = nullptr;

  bool Complete() const;
};

// The fields of TXV2Poll's 400-byte block that the scripts read.
struct PlaybackPoll {
  int32_t code = 0;
  int32_t state = 0;
  uint64_t requestId = 0;
  uint64_t token = 0;
  double frameStartSeconds = 0;
  double frameEndSeconds = 0;
  double clockSeconds = 0;
  double clockQpcSeconds = 0;  // performance-counter seconds at which clockSeconds was true
  uint32_t clockRunning = 0;
  std::string message;
  uint64_t confirmedToken = 0;
  uint64_t presentedToken = 0;
  uint64_t presentedSerial = 0;
  double presentedStartSeconds = 0;
  double presentedEndSeconds = 0;
  uint32_t workerFinished = 0;
  uint32_t renderFailed = 0;
};

class PlaybackPlayer {
 public:
  // Loads the plug-in at the path; "" is the running program, for tests that link the plug-in's code.
  explicit PlaybackPlayer(const std::string& libraryPath);
  ~PlaybackPlayer();
  PlaybackPlayer(const PlaybackPlayer&) = delete;
  PlaybackPlayer& operator=(const PlaybackPlayer&) = delete;

  PluginHost& Host() { return host_; }
  const PlaybackV2Exports& Exports() const { return exports_; }

  // Creates the engine device with the flags, makes it the device the registry reports, and calls
  // OvrixPluginLoad (which picks the device up with its initialise event).
  HRESULT Start(UINT deviceFlags = D3D11_CREATE_DEVICE_BGRA_SUPPORT);
  ID3D11Device* Device() const { return device_; }

  // TXV2Open (or TXV2OpenVideo), called again on later frames while it answers 0 (busy), as the
  // scripts do; gives up with 0 after a generous number of frames.
  int32_t OpenSession(const char16_t* path, bool withAudio, uint64_t* outId);

  // An engine texture as the engine binds it: BGRA, render target and shader resource. The caller
  // owns the one reference.
  ID3D11Texture2D* CreateTarget(uint32_t width, uint32_t height);
  // The texture's pixels as the engine reads them back (a staging copy on the render thread), rows
  // in texture order, 4 bytes a pixel, no padding. False when the copy cannot be made.
  bool ReadTarget(ID3D11Texture2D* texture, uint32_t width, uint32_t height, std::vector<uint8_t>* pixels);
  // One render event naming the session, run on the render thread and waited for.
  void RenderEvent(uint64_t id);
  // The engine resets its device: events 2 then 3, with the same device.
  void ResetDevice();

  PlaybackPoll Poll(uint64_t id);
  // Polls every millisecond until the session's run has finished (or a generous limit passes, so
  // that a hung run fails the caller instead of hanging it).
  PlaybackPoll WaitForRunEnd(uint64_t id);

 private:
  PluginHost host_;
  PlaybackV2Exports exports_;
  ID3D11Device* device_ = nullptr;
};

}  // namespace host
