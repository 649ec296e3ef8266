// The media engine in frame-server mode: creation through CoCreateInstance, events on the engine
// thread in order, the clock, ticks and the frame transfer, errors and shut-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "d3d11.h"
#include "mfapi.h"
#include "mferror.h"
#include "mfmediaengine.h"
#include "objbase.h"
#include "oleauto.h"
#include "wincompat/d3d11_testing.h"
#include "wincompat/testing.h"
#include "wrl/client.h"

using Microsoft::WRL::ComPtr;

namespace {

// Each char becomes one WCHAR by plain copying, with no decoding, so the path keeps its meaning
// only while it is plain ASCII.
std::basic_string<WCHAR> Fixture(const std::string& name) {
  std::string p = std::string(TEMBRIX_BINARY_DIR) + "/media_fixtures/" + name;
  return std::basic_string<WCHAR>(p.begin(), p.end());
}

// Callback that records what the engine sends. The engine's thread appends under the lock while
// the test thread waits in WaitFor, so the test must also hold the lock to read the vectors while
// events may still arrive. It counts references but never deletes itself, because the fixture owns
// it as a member.
class Events final : public IMFMediaEngineNotify {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFMediaEngineNotify)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
  // Pushes one entry to each vector under the same lock, so seen[i] and threads[i] describe the
  // same event.
  HRESULT STDMETHODCALLTYPE EventNotify(DWORD event, DWORD_PTR, DWORD) override {
    std::lock_guard<std::mutex> g(lock);
    seen.push_back(event);
    threads.push_back(GetCurrentThreadId());
    wake.notify_all();
    return S_OK;
  }
  // Searches the whole history, so an event that came before the call satisfies it at once. For
  // the same reason it cannot wait for a second occurrence of an event already seen. It returns
  // false after 30 seconds, which turns a lost event into a test failure and not a hang.
  bool WaitFor(DWORD event) {
    std::unique_lock<std::mutex> g(lock);
    return wake.wait_for(g, std::chrono::seconds(30),
                         [&] { return std::find(seen.begin(), seen.end(), event) != seen.end(); });
  }
  // Starts at one for the fixture's own hold, so a value of one means that nobody else holds a
  // reference.
  std::atomic<ULONG> refs{1};
  std::mutex lock;
  std::condition_variable wake;
  std::vector<DWORD> seen;
  std::vector<DWORD> threads;
};

class MediaEngineTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, yet TearDown still runs, possibly with no
  // engine.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(MFStartup(MF_VERSION, 0), S_OK);
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                                0, D3D11_SDK_VERSION, &device, nullptr, nullptr),
              S_OK);
  }
  void TearDown() override {
    // Undoes the set-up in reverse: the engine is shut down and released while Media Foundation
    // and COM are still up. If the test has already shut the engine down, the error from this
    // second call is ignored.
    if (engine) engine->Shutdown();
    engine.Reset();
    MFShutdown();
    CoUninitialize();
  }
  // Builds the engine with only a callback and, if asked, an output format. The fixture's device
  // is not passed in; the engine first meets it through the target texture of TransferVideoFrame.
  HRESULT Create(bool withFormat = true) {
    ComPtr<IMFAttributes> attr;
    MFCreateAttributes(&attr, 3);
    attr->SetUnknown(MF_MEDIA_ENGINE_CALLBACK, &events);
    if (withFormat) attr->SetUINT32(MF_MEDIA_ENGINE_VIDEO_OUTPUT_FORMAT, DXGI_FORMAT_B8G8R8A8_UNORM);
    ComPtr<IMFMediaEngineClassFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_MFMediaEngineClassFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(IMFMediaEngineClassFactory), (void**)&factory);
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(0, attr.Get(), &engine);
  }
  // Returns the first failure of SetSource or Load. The string is freed between the two calls, so
  // the engine must not depend on the caller's copy by the time Load runs.
  HRESULT Load(const std::string& name) {
    BSTR url = SysAllocString(Fixture(name).c_str());
    HRESULT hr = engine->SetSource(url);
    SysFreeString(url);
    return SUCCEEDED(hr) ? engine->Load() : hr;
  }

  Events events;
  ComPtr<ID3D11Device> device;
  ComPtr<IMFMediaEngine> engine;
};

TEST_F(MediaEngineTest, LoadReportsMetadataThenCanPlayOnTheEngineThread) {
  ASSERT_EQ(Create(), S_OK);
  // Before any source is loaded the duration is not a number, and NaN equals nothing, hence isnan
  // and not a comparison.
  EXPECT_TRUE(std::isnan(engine->GetDuration()));
  ASSERT_EQ(Load("h264_aac.mp4"), S_OK);
  ASSERT_TRUE(events.WaitFor(MF_MEDIA_ENGINE_EVENT_CANPLAY));
  // The engine thread may still be delivering events, so the vectors are read under the lock.
  std::lock_guard<std::mutex> g(events.lock);
  // Only the first five events are compared, in exact order, so whatever follows CANPLAY does not
  // matter.
  const std::vector<DWORD> first(events.seen.begin(), events.seen.begin() + 5);
  EXPECT_EQ(first, (std::vector<DWORD>{MF_MEDIA_ENGINE_EVENT_LOADSTART, MF_MEDIA_ENGINE_EVENT_DURATIONCHANGE,
                                       MF_MEDIA_ENGINE_EVENT_LOADEDMETADATA, MF_MEDIA_ENGINE_EVENT_LOADEDDATA,
                                       MF_MEDIA_ENGINE_EVENT_CANPLAY}));
  EXPECT_NE(events.threads[0], GetCurrentThreadId());
  EXPECT_NEAR(engine->GetDuration(), 1.0, 0.05);
  DWORD w = 0, h = 0;
  EXPECT_EQ(engine->GetNativeVideoSize(&w, &h), S_OK);
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 120u);
}

TEST_F(MediaEngineTest, ClockFollowsPlayPauseSeekRateAndLoop) {
  ASSERT_EQ(Create(), S_OK);
  ASSERT_EQ(Load("h264_aac.mp4"), S_OK);
  ASSERT_TRUE(events.WaitFor(MF_MEDIA_ENGINE_EVENT_CANPLAY));
  EXPECT_TRUE(engine->IsPaused());
  // The engine is paused, so the clock stands still and the times can be compared exactly.
  EXPECT_EQ(engine->SetCurrentTime(0.5), S_OK);
  EXPECT_EQ(engine->GetCurrentTime(), 0.5);
  EXPECT_EQ(engine->SetCurrentTime(7.0), S_OK);  // clamped to the duration
  EXPECT_EQ(engine->GetCurrentTime(), engine->GetDuration());
  EXPECT_EQ(engine->SetPlaybackRate(2.0), S_OK);
  EXPECT_EQ(engine->GetPlaybackRate(), 2.0);
  // Volume is clamped like the position: 3.0 is accepted and reads back as 1.0.
  EXPECT_EQ(engine->SetVolume(3.0), S_OK);
  EXPECT_EQ(engine->GetVolume(), 1.0);
  // Moves away from the end, where the earlier seek to 7.0 left the clock, so that playing has
  // room to advance.
  engine->SetCurrentTime(0.1);
  EXPECT_EQ(engine->Play(), S_OK);
  EXPECT_FALSE(engine->IsPaused());
  // The loop below ends as soon as the clock moves; the deadline only keeps a stuck clock from
  // hanging the test.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (engine->GetCurrentTime() <= 0.1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_GT(engine->GetCurrentTime(), 0.1);
  EXPECT_EQ(engine->Pause(), S_OK);
  // Two readings after Pause must be identical, which shows that the clock is frozen and not
  // merely slow.
  const double t = engine->GetCurrentTime();
  EXPECT_EQ(engine->GetCurrentTime(), t);
  EXPECT_EQ(engine->SetLoop(TRUE), S_OK);
  EXPECT_TRUE(engine->GetLoop());
}

// OnVideoStreamTick answers S_OK with a time when a different frame is due and S_FALSE when the
// last one still stands. Times are in 100 ns units and frames last 40 ms, so 0.5 s falls in frame
// 12 (12 * 400000 = 4800000) and 0.2 s is the start of frame 5 (2000000).
TEST_F(MediaEngineTest, TicksAndTransfersTheFrameAtTheClock) {
  ASSERT_EQ(Create(), S_OK);
  ASSERT_EQ(Load("h264_aac.mp4"), S_OK);
  ASSERT_TRUE(events.WaitFor(MF_MEDIA_ENGINE_EVENT_CANPLAY));
  LONGLONG pts = -1;
  EXPECT_EQ(engine->OnVideoStreamTick(&pts), S_OK);
  EXPECT_EQ(pts, 0);
  EXPECT_EQ(engine->OnVideoStreamTick(&pts), S_FALSE);  // nothing new while paused
  engine->SetCurrentTime(0.5);
  EXPECT_EQ(engine->OnVideoStreamTick(&pts), S_OK);
  EXPECT_EQ(pts, 4800000);  // the frame shown at 0.5 s starts at 0.48 s
  engine->SetCurrentTime(0.2);  // back: the reader seeks again
  EXPECT_EQ(engine->OnVideoStreamTick(&pts), S_OK);
  EXPECT_EQ(pts, 2000000);

  D3D11_TEXTURE2D_DESC d{};
  d.Width = 200;
  d.Height = 120;
  d.MipLevels = d.ArraySize = d.SampleDesc.Count = 1;
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.BindFlags = D3D11_BIND_RENDER_TARGET;
  ComPtr<ID3D11Texture2D> target;
  ASSERT_EQ(device->CreateTexture2D(&d, nullptr, &target), S_OK);
  MFVideoNormalizedRect src{0, 0, 1, 1};
  // The rectangle is 160 by 120, the picture's own size, and leaves 20 columns free on each side
  // of the 200-wide target for the border colour.
  RECT dst{20, 0, 180, 120};
  // MFARGB lists blue, green, red, alpha, which is also the byte order of a B8G8R8A8 pixel, so the
  // same four numbers are expected in memory below.
  MFARGB border{10, 20, 30, 255};
  ASSERT_EQ(engine->TransferVideoFrame(target.Get(), &src, &dst, &border), S_OK);
  std::vector<uint8_t> bytes;
  UINT pitch = 0;
  ASSERT_TRUE(wincompat::testing::ReadTexture(target.Get(), 0, &bytes, &pitch, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{10, 20, 30, 255}));
  // Byte 3 of pixel (100, 60), four bytes per pixel: its alpha. The pixel lies inside the
  // destination rectangle, so the picture must have been written opaque.
  EXPECT_EQ(bytes[(size_t)60 * pitch + 100 * 4 + 3], 255);

  // Only the format changes; size and flags stay as in the accepted target. The refusal therefore
  // comes from the mismatch with the output format the engine was created for.
  d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  ComPtr<ID3D11Texture2D> rgba;
  ASSERT_EQ(device->CreateTexture2D(&d, nullptr, &rgba), S_OK);
  EXPECT_EQ(engine->TransferVideoFrame(rgba.Get(), &src, &dst, &border), E_INVALIDARG);
}

TEST_F(MediaEngineTest, ErrorsAndShutdown) {
  EXPECT_EQ(Create(false), E_INVALIDARG);  // window mode is not provided
  ASSERT_EQ(Create(), S_OK);
  // Load only starts the work, so even a missing file gives S_OK here and the failure arrives
  // later as an ERROR event.
  ASSERT_EQ(Load("no_such_file.mp4"), S_OK);
  ASSERT_TRUE(events.WaitFor(MF_MEDIA_ENGINE_EVENT_ERROR));
  LONGLONG pts = 0;
  // After a failed load there is simply no frame to show, which is S_FALSE and not an error code.
  EXPECT_EQ(engine->OnVideoStreamTick(&pts), S_FALSE);
  EXPECT_EQ(engine->Shutdown(), S_OK);
  // The first Shutdown succeeds; from then on the calls tried here, a second Shutdown included,
  // report MF_E_SHUTDOWN.
  EXPECT_EQ(engine->Shutdown(), MF_E_SHUTDOWN);
  EXPECT_EQ(engine->Play(), MF_E_SHUTDOWN);
  EXPECT_EQ(engine->SetCurrentTime(0), MF_E_SHUTDOWN);
  EXPECT_EQ(engine->OnVideoStreamTick(&pts), MF_E_SHUTDOWN);
  // The engine lets go of the callback; its event thread may still be finishing its last event.
  for (int i = 0; i < 5000 && events.refs.load() != 1u; ++i) Sleep(1);
  EXPECT_EQ(events.refs.load(), 1u);
}

// A BSTR carries its length in front of the text and a terminator after it. SysStringLen reads the
// stored length, so "abc" gives 3 although four characters are stored.
TEST(Bstr, LengthPrefixedStrings) {
  const WCHAR text[] = {'a', 'b', 'c', 0};
  BSTR s = SysAllocString(text);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(s[3], 0);
  SysFreeString(s);
  // With no source text this reserves two characters and sets the length; only the length is
  // checked, as the contents were never given.
  BSTR empty = SysAllocStringLen(nullptr, 2);
  EXPECT_EQ(SysStringLen(empty), 2u);
  SysFreeString(empty);
  // Null in gives null out, and freeing null is allowed, so callers need no check of their own.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
}

}  // namespace
