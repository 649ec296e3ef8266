#include <gtest/gtest.h>
#include <dlfcn.h>

#include <memory>
#include <mutex>

#include "PlaybackTestSupport.h"
#include "wincompat/testing.h"

namespace {

using playback_test::InsertRunningSession;
using playback_test::PlaybackTest;
using playback_test::WaitFor;

std::shared_ptr<GraphicsEpoch> CurrentEpoch() {
  std::lock_guard<std::mutex> lock(GetPlaybackAdapter().lock);
  return GetPlaybackAdapter().currentEpoch;
}

// What the engine reports decides whether the plug-in has a device to open sessions on.
TEST(GraphicsEpochs, OnlyAMultithreadedD3D11DeviceIsUsable) {
  host::PlaybackPlayer player("");
  ID3D11Device* singleThreaded = nullptr;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_SINGLETHREADED, nullptr,
                              0, D3D11_SDK_VERSION, &singleThreaded, nullptr, nullptr),
            S_OK);
  ASSERT_EQ(player.Start(), S_OK);
  ID3D11Device* usable = player.Device();
  struct Case {
    const char* name;
    int32_t renderer;
    ID3D11Device* device;
    bool d3d11Interface;
    int32_t open;
  } cases[] = {
      {"usable device", kOvrixGfxRendererD3D11, usable, true, 1},
      {"renderer kind 4", 4, usable, true, -3},
      {"single-threaded device", kOvrixGfxRendererD3D11, singleThreaded, true, -3},
      {"no D3D11 interface", kOvrixGfxRendererD3D11, usable, false, -3},
      {"null device", kOvrixGfxRendererD3D11, nullptr, true, -3},
      {"usable again", kOvrixGfxRendererD3D11, usable, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    player.Host().SetRendererKind(c.renderer);
    player.Host().SetDevice(c.device);
    player.Host().SetD3D11InterfaceAvailable(c.d3d11Interface);
    player.Host().SendDeviceEvent(kOvrixGfxDeviceEventInitialize);
    uint64_t id = 0;
    EXPECT_EQ(player.OpenSession(u"clip.mp4", false, &id), c.open);
    if (c.open == 1) player.WaitForRunEnd(id);
    auto epoch = CurrentEpoch();
    EXPECT_EQ(epoch != nullptr, c.open == 1);
    if (epoch) {
      EXPECT_EQ(epoch->device, usable);
    }
  }
  singleThreaded->Release();
}

TEST(GraphicsEpochs, LoadWithRendererKind4LeavesNoEpoch) {
  host::PlaybackPlayer player("");
  player.Host().SetRendererKind(4);
  ASSERT_EQ(player.Start(), S_OK);
  EXPECT_NE(player.Host().RegisteredCallback(), nullptr);
  uint64_t id = 0;
  EXPECT_EQ(player.Exports().Open(u"clip.mp4", &id), -3);
  EXPECT_EQ(CurrentEpoch(), nullptr);
}

TEST_F(PlaybackTest, ResetWithTheSameDeviceClosesRunningSessionsOnly) {
  auto first = CurrentEpoch();
  ASSERT_TRUE(first);
  auto running = InsertRunningSession(false);
  auto finished = InsertRunningSession(false);
  finished->ticket->finished = 1;  // its run has returned

  player.Host().SendDeviceEvent(kOvrixGfxDeviceEventBeforeReset);
  EXPECT_EQ(first->revoked.load(), 1);
  EXPECT_EQ(CurrentEpoch(), nullptr);
  EXPECT_EQ(running->closing.load(), 1);
  EXPECT_EQ(finished->closing.load(), 0);
  uint64_t id = 0;
  EXPECT_EQ(x.OpenVideo(u"clip.mp4", &id), -3);

  player.Host().SendDeviceEvent(kOvrixGfxDeviceEventAfterReset);
  auto second = CurrentEpoch();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->device, first->device);
  EXPECT_EQ(second->revoked.load(), 0);
  EXPECT_EQ(first->revoked.load(), 1);
  EXPECT_EQ(finished->closing.load(), 0);
  ASSERT_EQ(player.OpenSession(u"clip.mp4", false, &id), 1);
  EXPECT_EQ(player.WaitForRunEnd(id).message, "open async reader: HRESULT=0x80070002");

  // Every install closes what is running, even a second initialise with the same device.
  auto another = InsertRunningSession(false);
  player.Host().SendDeviceEvent(kOvrixGfxDeviceEventInitialize);
  EXPECT_EQ(another->closing.load(), 1);
  EXPECT_EQ(second->revoked.load(), 1);
}

// Each event code in turn, from a current epoch with a running session: initialise and after-reset
// install a new epoch, shutdown and before-reset leave none, other codes touch nothing.
TEST_F(PlaybackTest, EachDeviceEventCodeKeepsReplacesOrDropsTheEpoch) {
  enum Outcome { kKept, kNew, kNone };
  const struct Case {
    int32_t event;
    Outcome outcome;
  } cases[] = {
      {5, kKept}, {-1, kKept}, {kOvrixGfxDeviceEventShutdown, kNone}, {kOvrixGfxDeviceEventInitialize, kNew},
      {kOvrixGfxDeviceEventBeforeReset, kNone}, {kOvrixGfxDeviceEventAfterReset, kNew}, {4, kKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    auto before = CurrentEpoch();
    auto running = InsertRunningSession(false);
    ASSERT_TRUE(running);
    player.Host().SendDeviceEvent(static_cast<OvrixGfxDeviceEventType>(c.event));
    auto after = CurrentEpoch();
    EXPECT_EQ(running->closing.load(), c.outcome == kKept ? 0 : 1);
    if (before) {
      EXPECT_EQ(before->revoked.load(), c.outcome == kKept ? 0 : 1);
    }
    switch (c.outcome) {
      case kKept:
        EXPECT_EQ(after, before);
        break;
      case kNew:
        ASSERT_TRUE(after);
        EXPECT_NE(after, before);
        EXPECT_EQ(after->device, player.Device());
        break;
      case kNone:
        EXPECT_EQ(after, nullptr);
        break;
    }
    // Free the slot for the next case.
    std::lock_guard<std::mutex> lock(GetPlaybackAdapter().lock);
    for (auto& slot : GetPlaybackAdapter().sessions)
      if (slot == running) slot.reset();
  }
}

TEST_F(PlaybackTest, UnloadUnregistersRevokesAndClosesRunningSessions) {
  auto epoch = CurrentEpoch();
  auto running = InsertRunningSession(false);
  ASSERT_NE(player.Host().RegisteredCallback(), nullptr);
  player.Host().Unload();
  EXPECT_EQ(player.Host().RegisteredCallback(), nullptr);
  EXPECT_EQ(epoch->revoked.load(), 1);
  EXPECT_EQ(CurrentEpoch(), nullptr);
  EXPECT_EQ(running->closing.load(), 1);
  uint64_t id = 0;
  EXPECT_EQ(x.Open(u"clip.mp4", &id), -3);
  EXPECT_EQ(GetPlaybackAdapter().registry.load(), nullptr);
  EXPECT_EQ(GetPlaybackAdapter().graphics.load(), nullptr);
}

// The built plug-in, loaded as the player loads it: after its sessions have run and it has been
// unloaded and closed, it stays mapped (it pinned itself), and the engine device is let go.
TEST(PlaybackModule, StaysMappedAfterUnloadAndClose) {
  const std::string path = host::DeliverablePath("TembrixD3D11PlaybackV2");
  const int64_t devicesBefore = wincompat::testing::LiveObjects("d3d11.device");
  {
    host::PlaybackPlayer player(path);
    ASSERT_TRUE(player.Host().Loaded()) << player.Host().Error();
    ASSERT_TRUE(player.Exports().Complete());
    ASSERT_EQ(player.Start(), S_OK);
    uint64_t id = 0;
    ASSERT_EQ(player.OpenSession(u"clip.mp4", true, &id), 1);
    host::PlaybackPoll p = player.WaitForRunEnd(id);
    EXPECT_EQ(p.state, 2);
    EXPECT_EQ(p.message, "open async reader: HRESULT=0x80070002");
    player.Host().Unload();
    EXPECT_EQ(player.Host().RegisteredCallback(), nullptr);
    EXPECT_EQ(player.Exports().Open(u"clip.mp4", &id), -3);
  }
  // The player stand-in keeps its own handle; drop it and ours, as an engine unloading the plug-in.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  dlclose(handle);
  dlclose(handle);
  void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr);
  if (still) dlclose(still);
  EXPECT_TRUE(WaitFor([&] { return wincompat::testing::LiveObjects("d3d11.device") == devicesBefore; }));
}

// A failed pin makes the adapter's first use throw; no export lets it escape, and the next use
// tries again.
TEST(PlaybackModule, FailedPinGivesFailureCodes) {
  host::PlaybackPlayer player("");
  const auto& x = player.Exports();
  wincompat::testing::FailCall("GetModuleHandleExW", 0, ERROR_MOD_NOT_FOUND);
  ASSERT_EQ(player.Start(), S_OK);  // load swallows the failure
  EXPECT_EQ(player.Host().RegisteredCallback(), nullptr);
  playback_test::CountedTexture texture;
  uint64_t out = 0;
  unsigned char poll[400] = {};
  uint32_t size = 400;
  memcpy(poll, &size, 4);
  double timing[10];
  double metadata[6];
  EXPECT_EQ(x.Open(u"clip.mp4", &out), -3);
  EXPECT_EQ(x.OpenVideo(u"clip.mp4", &out), -3);
  EXPECT_EQ(x.Close(1), -3);
  EXPECT_EQ(x.Submit(1, 1, 0, 1, 0.5f, &out), -3);
  EXPECT_EQ(x.Step(1, 1, 0, &out), -3);
  EXPECT_EQ(x.BindTarget(1, &texture), -3);
  EXPECT_EQ(x.Poll(1, poll), -3);
  EXPECT_EQ(x.FrameTiming(1, 1, timing), -3);
  EXPECT_EQ(x.Metadata(1, metadata), -3);
  EXPECT_EQ(x.MetadataWithVideoDuration(1, metadata, nullptr), -3);
  x.CloseAll();
  player.Host().Unload();
  player.Host().SendDeviceEvent(kOvrixGfxDeviceEventInitialize);
  EXPECT_EQ(texture.Refs(), 1u);

  wincompat::testing::ClearFailures();
  EXPECT_EQ(x.Close(1), -1);  // the adapter exists now
  EXPECT_EQ(x.Open(u"clip.mp4", &out), -3);  // but no device was taken while it could not
  player.Host().Load();
  EXPECT_EQ(player.OpenSession(u"clip.mp4", true, &out), 1);
}

}  // namespace
