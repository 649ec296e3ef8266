/*
 * Checks the exported playback and probe calls, the handling of the engine device, and the object
 * that turns media engine events into a player status. The playback tests use the LegacyTest
 * fixture, which loads the plug-in with a device and closes leftover players before unloading it.
 * The tests without a fixture load the plug-in by hand with incomplete registries, call the probe
 * with no plug-in loaded, or build a Player and its notify object directly.
 */
#include <d3d10.h>
#include <objbase.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "LegacyTestSupport.h"
#include "Player.h"
#include "PluginState.h"
#include "wincompat/mf_testing.h"
#include "wincompat/testing.h"
#include <mfapi.h>

using namespace legacy_test;

namespace {

// Walks the play argument through its cases: negative and NaN leave the play state alone, zero
// pauses, and 0.5 plays. The error text is already set on a healthy player, so callers must go by
// the status.
TEST_F(LegacyTest, OpenPlaysPausesAndCloses) {
  void* h = OpenReady("h264_aac.mp4");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(TXPlaybackStatus(h), 1);
  EXPECT_STREQ(TXPlaybackError(h), "Windows decoder or GPU operation failed");
  EXPECT_EQ(TXPlaybackTime(h), 0.0);
  TXPlaybackSet(h, -1.0f, 0.5f);  // volume only: still paused
  EXPECT_EQ(TXPlaybackTime(h), 0.0);
  TXPlaybackSet(h, 0.5f, 0.5f);
  EXPECT_TRUE(WaitFor([&] { return TXPlaybackTime(h) > 0.0; }));
  TXPlaybackSet(h, 0.0f, 0.5f);
  // Read after the pause, so that the later comparison shows NaN did not move the clock.
  const double stopped = TXPlaybackTime(h);
  TXPlaybackSet(h, NAN, 0.5f);
  EXPECT_EQ(TXPlaybackTime(h), stopped);
  Close(h);
}

// Opening gives null at once for a path that is not valid UTF-8, for a null path, and when the
// shutdown event has taken the device away.
TEST_F(LegacyTest, OpenRefusals) {
  EXPECT_EQ(TXPlaybackOpen("\xff\xfe bad.mp4"), nullptr);
  EXPECT_EQ(TXPlaybackOpen(nullptr), nullptr);
  host.SendDeviceEvent(kOvrixGfxDeviceEventShutdown);
  EXPECT_EQ(TXPlaybackOpen(FixturePath("h264_aac.mp4").c_str()), nullptr);
}

// A missing file is not refused by the open call itself: a handle comes back, and the failure
// shows later as status -1. OpenReady waits for that change.
TEST_F(LegacyTest, UnreadableFileEndsInError) {
  void* h = OpenReady("no_such_file.mp4");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(TXPlaybackStatus(h), -1);
  EXPECT_STREQ(TXPlaybackError(h), "Windows decoder or GPU operation failed");
}

// The failure values differ by export because some numbers are valid results: time gives NaN since
// 0.0 is a real position, and queueing gives 0 since job ids start at 1.
TEST_F(LegacyTest, NullHandleGivesEachExportsFailureValue) {
  double start = 0, end = 0;
  uint32_t w = 0, hgt = 0;
  double seconds = 0;
  EXPECT_EQ(TXPlaybackStatus(nullptr), -1);
  EXPECT_EQ(TXPlaybackError(nullptr), nullptr);
  EXPECT_TRUE(std::isnan(TXPlaybackTime(nullptr)));
  EXPECT_EQ(TXPlaybackSeeking(nullptr), -1);
  EXPECT_EQ(TXPlaybackExpected(nullptr, &start, &end), -1);
  EXPECT_EQ(TXPlaybackFrame(nullptr, nullptr, &w, &hgt, &seconds), -1);
  EXPECT_EQ(TXPlaybackQueueFrame(nullptr, nullptr, 1), 0u);
  EXPECT_EQ(TXPlaybackGPUCompleted(nullptr), -1);
  // These return nothing, so the check is simply that they come back.
  TXPlaybackSet(nullptr, 1, 1);
  TXPlaybackSeek(nullptr, 1);
  TXPlaybackSynchronize(nullptr, 1);
  TXPlaybackClose(nullptr);
}

// A device event that swaps the device while the script thread opens players: each open holds its
// own reference, and the replaced device is released once nobody uses it.
TEST_F(LegacyTest, DeviceSwapsWhileOpeningAreSafe) {
  ComPtr<ID3D11Device> other = MakeDevice();
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Even rounds install the second device and odd rounds the first, so consecutive events always
    // change the device.
    for (int i = 0; !stop.load(); ++i) {
      host.SetDevice(i % 2 ? device.Get() : other.Get());
      host.SendDeviceEvent(kOvrixGfxDeviceEventInitialize);
    }
  });
  for (int i = 0; i < 20; ++i) {
    void* h = TXPlaybackOpen(FixturePath("h264_aac.mp4").c_str());
    ASSERT_NE(h, nullptr);
    TXPlaybackClose(h);
  }
  stop.store(true);
  swapper.join();
  host.SendDeviceEvent(kOvrixGfxDeviceEventShutdown);
  // Release returns the count that is left, so the AddRef and Release pair reads it without
  // changing it. A result of 1 means only this test's own reference remains; polling allows for
  // references dropped a little after the shutdown event.
  EXPECT_TRUE(WaitFor([&] {
    other->AddRef();
    return other->Release() == 1;
  }));
}

// The fixture's load must have switched the protection on, because Media Foundation uses the
// device from its own threads alongside the engine.
TEST_F(LegacyTest, DeviceIsMadeMultithreadProtected) {
  ComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(&context);
  ComPtr<ID3D10Multithread> mt;
  ASSERT_EQ(context.As(&mt), S_OK);
  EXPECT_TRUE(mt->GetMultithreadProtected());
}

// Registries that lack the graphics or the Direct3D 11 interface.
struct Registry {
  static inline OvrixGraphicsInterface* graphics = nullptr;
  static inline OvrixD3D11Interface* d3d11 = nullptr;
  static void* Get(OvrixInterfaceGUID g) {
    if (g.high == kOvrixGraphicsInterfaceGUID.high) return graphics;
    if (g.high == kOvrixD3D11InterfaceGUID.high) return d3d11;
    return nullptr;
  }
};

// The first round offers no graphics interface; the second offers one that reports Direct3D 11 but
// lacks the interface that supplies the device. Both must end with no device and a refused open.
TEST(LegacyPlugin, MissingInterfacesMeanNoDevice) {
  OvrixInterfaceRegistry registry{&Registry::Get};
  OvrixGraphicsInterface graphics{[] { return (int32_t)kOvrixGfxRendererD3D11; }, [](OvrixDeviceEventCallback) {},
                                  [](OvrixDeviceEventCallback) {}};
  for (OvrixGraphicsInterface* g : {(OvrixGraphicsInterface*)nullptr, &graphics}) {
    Registry::graphics = g;
    Registry::d3d11 = nullptr;
    legacy::LoadPlugin(&registry);
    EXPECT_EQ(legacy::AcquireDevice(), nullptr);
    EXPECT_EQ(TXPlaybackOpen(FixturePath("h264_aac.mp4").c_str()), nullptr);
    // An initialise event must also be survivable while the interfaces are missing.
    legacy::DeviceEvent(kOvrixGfxDeviceEventInitialize);
    legacy::UnloadPlugin();
  }
}

// The size is the stored one: the clip turned by 270 degrees still reports 176 by 100, not 100 by
// 176. The clips without sound check that a count of 0 does not make a file unusable.
TEST(LegacyProbe, ReadsWhatTheFileHolds) {
  struct Case {
    const char* file;
    int usable;
    double width, height, rate, audio, rotation;
  } cases[] = {
      {"h264_aac.mp4", 1, 160, 120, 25, 1, 0},
      {"bframes.mp4", 1, 160, 120, 25, 0, 0},
      {"tagged.mp4", 1, 176, 100, 25, 0, 270},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    legacy::VideoMetadata m{};
    ASSERT_EQ(TXVideoProbe(FixturePath(c.file).c_str(), &m), c.usable);
    EXPECT_EQ(m.width, c.width);
    EXPECT_EQ(m.height, c.height);
    EXPECT_NEAR(m.frameRate, c.rate, 1e-9);
    EXPECT_EQ(m.audioStreamCount, c.audio);
    EXPECT_EQ(m.rotationDegrees, c.rotation);
    EXPECT_GT(m.durationSeconds, 0.5);
  }
}

// Without a frame rate the probe says 30; without a duration the file is unusable, the record
// still written.
TEST(LegacyProbe, MissingRateAndDuration) {
  wincompat::testing::SetNativeMediaTypeEdit([](IMFMediaType* t) { t->DeleteItem(MF_MT_FRAME_RATE); });
  legacy::VideoMetadata m{};
  EXPECT_EQ(TXVideoProbe(FixturePath("h264_aac.mp4").c_str(), &m), 1);
  EXPECT_EQ(m.frameRate, 30);
  // Removes the edit, so that the second half sees the file's real rate of 25 again.
  wincompat::testing::ResetMediaFoundation();
  wincompat::testing::FailCall("IMFSourceReader::GetPresentationAttribute", 1, (uint32_t)E_FAIL);
  // Cleared first, so the width and rate checked below must come from the failing probe.
  m = legacy::VideoMetadata{};
  EXPECT_EQ(TXVideoProbe(FixturePath("h264_aac.mp4").c_str(), &m), 0);
  EXPECT_EQ(m.durationSeconds, 0);
  EXPECT_EQ(m.width, 160);
  EXPECT_EQ(m.frameRate, 25);
  wincompat::testing::ClearFailures();
}

TEST(LegacyProbe, RefusesBadInput) {
  legacy::VideoMetadata m{};
  EXPECT_EQ(TXVideoProbe(nullptr, &m), 0);
  EXPECT_EQ(TXVideoProbe(FixturePath("h264_aac.mp4").c_str(), nullptr), 0);
  // The first byte opens a two-byte UTF-8 sequence, and the second cannot continue it.
  EXPECT_EQ(TXVideoProbe("\xc3\x28.mp4", &m), 0);
  EXPECT_EQ(TXVideoProbe(FixturePath("no_such_file.mp4").c_str(), &m), 0);
  EXPECT_EQ(TXVideoProbe(FixturePath("aac_440.m4a").c_str(), &m), 0);  // no video stream
}

// An apartment belongs to its thread, so a separate thread enters the single-threaded one and
// leaves the test runner's thread alone. The probe's request for the multithreaded kind then
// fails. Starting from -1 shows that the 0 came from the probe.
TEST(LegacyProbe, SingleThreadedApartmentGivesZero) {
  int result = -1;
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    legacy::VideoMetadata m{};
    result = TXVideoProbe(FixturePath("h264_aac.mp4").c_str(), &m);
    CoUninitialize();
  }).join();
  EXPECT_EQ(result, 0);
}

}  // namespace

namespace {

// The steps run in order on one player, since the last depends on the one before: once an error
// has set -1, a later can-play event must not bring the status back to 1.
TEST(LegacyNotify, EngineEventsSetTheStatus) {
  auto player = std::make_shared<legacy::Player>();
  ComPtr<IMFMediaEngineNotify> notify;
  // NewNotify hands over a reference that the caller owns, so Attach takes it without adding
  // another.
  notify.Attach(legacy::NewNotify(player));
  struct Step {
    DWORD event;
    int32_t status;
  } steps[] = {{MF_MEDIA_ENGINE_EVENT_LOADSTART, 0}, {MF_MEDIA_ENGINE_EVENT_CANPLAY, 1},
               {MF_MEDIA_ENGINE_EVENT_ERROR, -1}, {MF_MEDIA_ENGINE_EVENT_CANPLAY, -1}};
  for (const Step& s : steps) {
    EXPECT_EQ(notify->EventNotify(s.event, 0, 0), S_OK);
    EXPECT_EQ(player->status.load(), s.status);
  }
  // A closed player ignores events; a gone one is not touched.
  auto closed = std::make_shared<legacy::Player>();
  closed->closed.store(true);
  ComPtr<IMFMediaEngineNotify> closedNotify;
  closedNotify.Attach(legacy::NewNotify(closed));
  closedNotify->EventNotify(MF_MEDIA_ENGINE_EVENT_CANPLAY, 0, 0);
  EXPECT_EQ(closed->status.load(), 0);
  // Drops the test's reference while the notify object lives on; a late event must still return
  // S_OK.
  player.reset();
  EXPECT_EQ(notify->EventNotify(MF_MEDIA_ENGINE_EVENT_ERROR, 0, 0), S_OK);
  // The stable-state event signals the handle it carries.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  notify->EventNotify(MF_MEDIA_ENGINE_EVENT_NOTIFYSTABLESTATE, reinterpret_cast<DWORD_PTR>(event), 0);
  // A zero timeout only tests the state, so the handle must have been signalled before EventNotify
  // returned.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

// No player is needed here, since only the interface lookup is tested.
TEST(LegacyNotify, QueryInterface) {
  ComPtr<IMFMediaEngineNotify> notify;
  notify.Attach(legacy::NewNotify(nullptr));
  EXPECT_EQ(notify->QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);
  for (const GUID& iid : {__uuidof(IUnknown), __uuidof(IMFMediaEngineNotify)}) {
    void* out = nullptr;
    EXPECT_EQ(notify->QueryInterface(iid, &out), S_OK);
    EXPECT_EQ(out, notify.Get());
    // A successful query added a reference, which has to be given back.
    static_cast<IUnknown*>(out)->Release();
  }
  // Starts as a non-null value, so the last check proves that a refused query clears the pointer.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(notify->QueryInterface(__uuidof(IMFMediaEngine), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
