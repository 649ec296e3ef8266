// Shared pieces of the playback plug-in's tests: the player stand-in driving the plug-in's code
// linked into the test program, sessions placed in the table without a run, and a texture whose
// references can be counted.
#pragma once
#include <gtest/gtest.h>
#include <d3d11.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "PlaybackAdapter.h"
#include "Session.h"
#include "host/PlaybackPlayer.h"

namespace playback_test {

// A session as OpenSession leaves it, but with a ticket that no run finishes: the session stays
// "running" for as long as the test wants.
inline std::shared_ptr<Session> InsertRunningSession(bool hasAudio) {
  PlaybackAdapter& adapter = GetPlaybackAdapter();
  std::lock_guard<std::mutex> lock(adapter.lock);
  for (auto& slot : adapter.sessions) {
    if (slot) continue;
    auto session = std::make_shared<Session>();
    session->id = adapter.nextSessionId++;
    session->generation = adapter.generation.load();
    session->hasAudio = hasAudio ? 1 : 0;
    session->epoch = adapter.currentEpoch;
    session->ticket = std::make_shared<PlaybackOwner::Ticket>();
    slot = session;
    return session;
  }
  return nullptr;
}

// A file the build made with the ffmpeg command.
inline std::string MediaFixture(const std::string& name) {
  return std::string(TEMBRIX_BINARY_DIR) + "/media_fixtures/" + name;
}
inline std::basic_string<WCHAR> WideFixture(const std::string& name) {
  const std::string p = MediaFixture(name);
  return std::basic_string<WCHAR>(p.begin(), p.end());
}

// Waits (polling every millisecond, bounded so that a fault fails the test instead of hanging it).
inline bool WaitFor(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class CountedTexture final : public ID3D11Texture2D {
 public:
  ULONG Refs() const { return refs_; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11Texture2D) || riid == __uuidof(ID3D11Resource) ||
        riid == __uuidof(ID3D11DeviceChild)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the test's stack
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** ppDevice) override { *ppDevice = nullptr; }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
  void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* d) override { *d = D3D11_RESOURCE_DIMENSION_TEXTURE2D; }
  void STDMETHODCALLTYPE SetEvictionPriority(UINT) override {}
  UINT STDMETHODCALLTYPE GetEvictionPriority() override { return 0; }
  void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* desc) override { *desc = D3D11_TEXTURE2D_DESC{}; }

 private:
  std::atomic<ULONG> refs_{1};
};

// The player stand-in on the plug-in code linked into this program, started with a usable device.
class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.Complete());
    ASSERT_EQ(player.Start(), S_OK);
  }

  host::PlaybackPlayer player{""};
  const host::PlaybackV2Exports& x = player.Exports();
};

}  // namespace playback_test
