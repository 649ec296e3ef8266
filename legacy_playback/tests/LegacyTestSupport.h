// Shared pieces of the legacy player's tests: the player stand-in over the plug-in code linked into
// the test program, with an engine device on the simulated adapter, and the media fixtures.
#pragma once
#include <gtest/gtest.h>
#include <d3d11.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "Probe.h"
#include "host/PluginHost.h"
#include "wrl/client.h"

extern "C" {
void* TXPlaybackOpen(const char* path);
void TXPlaybackClose(void* handle);
int TXPlaybackStatus(void* handle);
const char* TXPlaybackError(void* handle);
double TXPlaybackTime(void* handle);
void TXPlaybackSet(void* handle, float play, float volume);
int TXVideoProbe(const char* path, legacy::VideoMetadata* out);
void TXPlaybackSeek(void* handle, double seconds);
int TXPlaybackSeeking(void* handle);
int TXPlaybackExpected(void* handle, double* start, double* end);
void TXPlaybackSynchronize(void* handle, double seconds);
int TXPlaybackFrame(void* handle, void* ignored, uint32_t* width, uint32_t* height, double* seconds);
uint64_t TXPlaybackQueueFrame(void* handle, ID3D11Texture2D* target, int frame);
int TXPlaybackGPUCompleted(void* handle);
OvrixRenderEventCallback TXPlaybackRenderCallback();
}

namespace legacy_test {

using Microsoft::WRL::ComPtr;

inline std::string FixturePath(const std::string& name) {
  return std::string(TEMBRIX_BINARY_DIR) + "/media_fixtures/" + name;
}

// Waits, polling every millisecond, bounded so that a fault fails the test instead of hanging it.
inline bool WaitFor(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline ComPtr<ID3D11Device> MakeDevice() {
  ComPtr<ID3D11Device> device;
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                              D3D11_SDK_VERSION, &device, nullptr, nullptr),
            S_OK);
  return device;
}

// The plug-in loaded by the stand-in with a Direct3D 11 device; unloaded at the end.
class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device = MakeDevice();
    host.SetDevice(device.Get());
    host.Load();
  }
  void TearDown() override {
    for (void* h : open_) TXPlaybackClose(h);
    host.Unload();
  }
  // Opens the fixture and waits for it to leave the opening state.
  void* OpenReady(const std::string& name) {
    void* h = TXPlaybackOpen(FixturePath(name).c_str());
    EXPECT_NE(h, nullptr);
    if (!h) return nullptr;
    open_.push_back(h);
    EXPECT_TRUE(WaitFor([&] { return TXPlaybackStatus(h) != 0; }));
    return h;
  }
  void Close(void* h) {
    open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
    TXPlaybackClose(h);
  }

  host::PluginHost host{""};
  ComPtr<ID3D11Device> device;

 private:
  std::vector<void*> open_;
};

}  // namespace legacy_test
