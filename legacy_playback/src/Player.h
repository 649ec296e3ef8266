// One opened file of the legacy playback plug-in: the media engine playing it on the engine's
// device, the seek request and result, and the objects of the render-thread copy.
#pragma once
#include <d3d11.h>
#include <d3d11_1.h>
#include <mfmediaengine.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "PluginState.h"

namespace legacy {

inline constexpr char kDecoderFailed[] = "Windows decoder or GPU operation failed";

struct Player {
  // Destroyed from the bottom up: the text, the condition variable and mutex, then the COM
  // references from the sampler back to the engine, the engine last.
  ComPtr<IMFMediaEngine> engine;
  ComPtr<IMFDXGIDeviceManager> deviceManager;
  ComPtr<ID3D11Texture2D> frameTexture;
  ComPtr<ID3DDeviceContextState> contextState;
  ComPtr<ID3D11VertexShader> vertexShader;
  ComPtr<ID3D11PixelShader> gammaShader;
  ComPtr<ID3D11PixelShader> linearShader;
  ComPtr<ID3D11SamplerState> sampler;
  std::atomic<int32_t> status{0};
  std::atomic<int32_t> seekState{0};
  std::atomic<int32_t> seekGeneration{0};
  std::atomic<int32_t> gpuCompleted{0};
  std::atomic<bool> closed{false};
  std::atomic<const char*> errorText{kDecoderFailed};
  std::mutex mutex;
  std::condition_variable seekSignal;
  std::atomic<bool> seekThreadStarted{false};
  double seekTarget = 0;
  double expectedStart = std::numeric_limits<double>::quiet_NaN();
  double expectedEnd = std::numeric_limits<double>::quiet_NaN();
  std::basic_string<WCHAR> url;
};

using PlayerRef = std::shared_ptr<Player>;

// What TXPlaybackOpen hands out: a heap-held shared reference.
struct PlayerHandle {
  PlayerRef player;
};

// The Player behind a handle (a copy of its reference), or null for a null handle.
inline PlayerRef FromHandle(void* handle) {
  return handle ? static_cast<PlayerHandle*>(handle)->player : nullptr;
}

void* OpenPlayer(const char* path);
// The media engine's notification object for the player (one reference for the caller); it holds
// the player only weakly.
IMFMediaEngineNotify* NewNotify(const PlayerRef& player);
void ClosePlayer(void* handle);

// The path as UTF-16, or false when it is null or not valid UTF-8.
bool WidenPath(const char* path, std::basic_string<WCHAR>* out);

}  // namespace legacy
