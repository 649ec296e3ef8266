// The simulated render endpoint: formats it takes, the stream's state rules, consumption in
// device periods on a stepped counter, the device clock, the record of what played, and the
// device going missing or away.
#include <gtest/gtest.h>

#include <audioclient.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <windows.h>
#include <wrl/client.h>

#include <cstring>
#include <vector>

#include "wincompat/audio_testing.h"
#include "wincompat/testing.h"

using Microsoft::WRL::ComPtr;
namespace wt = wincompat::testing;

namespace {

// Event-driven stream with sample conversion by the engine. The three bits together are the
// 0x88040000 expected in the stream record below.
constexpr DWORD kFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                         AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

// Describes interleaved 32-bit float samples. Two channels at 48000 Hz give 8 bytes per frame and
// 384000 bytes per second.
WAVEFORMATEXTENSIBLE FloatFormat(WORD channels, DWORD rate) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.wBitsPerSample = 32;
  f.Format.nBlockAlign = (WORD)(channels * 4);
  f.Format.nAvgBytesPerSec = rate * channels * 4;
  // Number of bytes that WAVEFORMATEXTENSIBLE adds after the WAVEFORMATEX part.
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = 32;
  f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return f;
}

// Gives each test a reset endpoint, an initialized COM apartment and an event. A test either calls
// Activate and initializes the client itself, or uses OpenStream to get all three interfaces
// ready.
class AudioEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    wt::Reset();
    wt::ResetAudioEndpoint();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // An auto-reset event, initially not signaled: a successful wait consumes the signal, so a
    // later wait needs a new device pass.
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  void TearDown() override {
    // The interfaces are released by hand because the members' own destructors would run only
    // after CoUninitialize.
    render_.Reset();
    clock_.Reset();
    client_.Reset();
    CloseHandle(event_);
    CoUninitialize();
    wt::ClearPerformanceCounter();
  }

  // Returns the HRESULT instead of asserting, so that a test can also expect the activation to
  // fail.
  HRESULT Activate() {
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  (void**)&enumerator);
    if (FAILED(hr)) return hr;
    ComPtr<IMMDevice> device;
    hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    if (FAILED(hr)) return hr;
    return device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, (void**)&client_);
  }

  // An event-driven float stream of 50 ms, with its render client and clock.
  void OpenStream(WORD channels, DWORD rate) {
    ASSERT_EQ(Activate(), S_OK);
    WAVEFORMATEXTENSIBLE f = FloatFormat(channels, rate);
    // Durations are in units of 100 ns, so 500000 is 50 ms: 2400 frames at 48000 Hz or 2205 at
    // 44100 Hz.
    ASSERT_EQ(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, kFlags, 500000, 0, &f.Format, nullptr), S_OK);
    // A stream opened with the event flag refuses to start until it has a handle.
    ASSERT_EQ(client_->SetEventHandle(event_), S_OK);
    ASSERT_EQ(client_->GetService(__uuidof(IAudioRenderClient), (void**)&render_), S_OK);
    ASSERT_EQ(client_->GetService(__uuidof(IAudioClock), (void**)&clock_), S_OK);
    // Write needs the channel count to turn frames into samples, so a test that opens its stream
    // by hand sets this too.
    channels_ = channels;
  }

  // Writes `frames` frames whose samples count up from `first`.
  void Write(UINT32 frames, float first, DWORD flags = 0) {
    BYTE* data = nullptr;
    ASSERT_EQ(render_->GetBuffer(frames, &data), S_OK);
    auto* f = reinterpret_cast<float*>(data);
    // Counts samples, not frames: 1000 stereo frames from 0 hold the values 0 to 1999, and the
    // next write continues at 2000.
    for (UINT32 i = 0; i < frames * channels_; ++i) f[i] = first + (float)i;
    ASSERT_EQ(render_->ReleaseBuffer(frames, flags), S_OK);
  }

  // Frames written but not yet consumed by the device.
  UINT32 Padding() {
    UINT32 p = 0;
    EXPECT_EQ(client_->GetCurrentPadding(&p), S_OK);
    return p;
  }

  HANDLE event_ = nullptr;
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioRenderClient> render_;
  ComPtr<IAudioClock> clock_;
  WORD channels_ = 0;
};

TEST_F(AudioEndpoint, MixFormatIsTheConfiguredOne) {
  ASSERT_EQ(Activate(), S_OK);
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(client_->GetMixFormat(&mix), S_OK);
  ASSERT_EQ(mix->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(mix->cbSize, 22);
  EXPECT_EQ(mix->nChannels, 2);
  EXPECT_EQ(mix->nSamplesPerSec, 48000u);
  EXPECT_EQ(mix->nBlockAlign, 8);
  EXPECT_EQ(mix->nAvgBytesPerSec, 384000u);
  EXPECT_TRUE(reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix)->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  // The caller owns the format returned by GetMixFormat and frees it with the COM allocator; the
  // same pointer is then used for the second query.
  CoTaskMemFree(mix);

  wt::AudioMixFormat pcm;
  pcm.formatTag = WAVE_FORMAT_PCM;
  pcm.bitsPerSample = 16;
  pcm.channels = 6;
  pcm.sampleRate = 44100;
  // The client activated earlier is asked again, so the new format has to show without another
  // activation.
  wt::SetAudioMixFormat(pcm);
  ASSERT_EQ(client_->GetMixFormat(&mix), S_OK);
  EXPECT_EQ(mix->wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(mix->wBitsPerSample, 16);
  EXPECT_EQ(mix->nChannels, 6);
  // Six channels of 16 bits are 12 bytes per frame.
  EXPECT_EQ(mix->nBlockAlign, 12);
  CoTaskMemFree(mix);
}

TEST_F(AudioEndpoint, InitializeTakesSharedPcmAndFloatAndConvertsOnlyWhenAsked) {
  // One call of Initialize with its expected result. bufferFrames is the buffer size for 50 ms,
  // for example 2205 at 44100 Hz and 400 at 8000 Hz, or 0 where the call is refused.
  struct Case {
    const char* what;
    DWORD flags;
    WORD channels;
    DWORD rate;
    WORD bits;
    WORD tag;
    REFERENCE_TIME periodicity;
    HRESULT expected;
    UINT32 bufferFrames;
  };
  const Case cases[] = {
      {"source rate with conversion", kFlags, 2, 44100, 32, WAVE_FORMAT_EXTENSIBLE, 0, S_OK, 2205},
      {"mono at 8 kHz with conversion", kFlags, 1, 8000, 32, WAVE_FORMAT_IEEE_FLOAT, 0, S_OK, 400},
      {"mix rate without conversion", AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 2, 48000, 32, WAVE_FORMAT_EXTENSIBLE, 0, S_OK,
       2400},
      {"16-bit PCM", kFlags, 2, 48000, 16, WAVE_FORMAT_PCM, 0, S_OK, 2400},
      {"other rate without conversion", AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 2, 44100, 32, WAVE_FORMAT_EXTENSIBLE, 0,
       AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
      {"other channels without conversion", AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 6, 48000, 32, WAVE_FORMAT_EXTENSIBLE,
       0, AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
      {"nine channels", kFlags, 9, 48000, 32, WAVE_FORMAT_EXTENSIBLE, 0, AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
      {"24-bit float", kFlags, 2, 48000, 24, WAVE_FORMAT_IEEE_FLOAT, 0, AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
      {"a periodicity in shared mode", kFlags, 2, 48000, 32, WAVE_FORMAT_EXTENSIBLE, 100000, E_INVALIDARG, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A client can be initialized only once, so each case starts with a new one.
    client_.Reset();
    ASSERT_EQ(Activate(), S_OK);
    WAVEFORMATEXTENSIBLE f = FloatFormat(c.channels, c.rate);
    f.Format.wFormatTag = c.tag;
    f.Format.wBitsPerSample = c.bits;
    // Recomputed after the overrides so that the format agrees with itself and a refusal comes
    // from the property under test. Two channels of 24 bits give 6 bytes.
    f.Format.nBlockAlign = (WORD)(c.channels * c.bits / 8);
    f.Format.nAvgBytesPerSec = c.rate * f.Format.nBlockAlign;
    // The plain tags have no extension part, so its size must not be announced.
    if (c.tag != WAVE_FORMAT_EXTENSIBLE) f.Format.cbSize = 0;
    EXPECT_EQ(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, c.flags, 500000, c.periodicity, &f.Format, nullptr),
              c.expected);
    UINT32 frames = 0;
    // After a refused Initialize the client still counts as uninitialized and frames keeps its 0.
    EXPECT_EQ(client_->GetBufferSize(&frames), SUCCEEDED(c.expected) ? S_OK : AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(frames, c.bufferFrames);
  }
  // The record keeps what Initialize was given, in order.
  std::vector<wt::AudioStreamRecord> streams = wt::AudioStreams();
  // Only the four accepted cases leave a record; the five refused ones do not, so index 3 is the
  // 16-bit PCM stream.
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[0].streamFlags, 0x88040000u);
  EXPECT_EQ(streams[0].bufferDuration, 500000);
  EXPECT_EQ(streams[0].sampleRate, 44100u);
  EXPECT_EQ(streams[3].bitsPerSample, 16);
}

TEST_F(AudioEndpoint, StateRulesOfAStream) {
  ASSERT_EQ(Activate(), S_OK);
  EXPECT_EQ(client_->Start(), AUDCLNT_E_NOT_INITIALIZED);
  WAVEFORMATEXTENSIBLE f = FloatFormat(2, 48000);
  ASSERT_EQ(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, kFlags, 500000, 0, &f.Format, nullptr), S_OK);
  EXPECT_EQ(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, kFlags, 500000, 0, &f.Format, nullptr),
            AUDCLNT_E_ALREADY_INITIALIZED);
  // Initialization alone is not enough here: the event flag makes the handle a condition for
  // starting.
  EXPECT_EQ(client_->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
  ASSERT_EQ(client_->SetEventHandle(event_), S_OK);
  ASSERT_EQ(client_->GetService(__uuidof(IAudioRenderClient), (void**)&render_), S_OK);
  void* other = nullptr;
  EXPECT_EQ(client_->GetService(__uuidof(IMMDevice), &other), E_NOINTERFACE);
  // Padding and GetBuffer do not depend on this, but Write would, since OpenStream is not used in
  // this test.
  channels_ = 2;

  BYTE* data = nullptr;
  // The buffer holds 2400 frames, so 2401 cannot fit even when it is empty.
  EXPECT_EQ(render_->GetBuffer(2401, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  ASSERT_EQ(render_->GetBuffer(100, &data), S_OK);
  // A second GetBuffer before ReleaseBuffer is out of order, and Reset is refused for as long as
  // that buffer is out.
  EXPECT_EQ(render_->GetBuffer(100, &data), AUDCLNT_E_OUT_OF_ORDER);
  EXPECT_EQ(client_->Reset(), AUDCLNT_E_BUFFER_OPERATION_PENDING);
  // Releasing more than was acquired fails but leaves the buffer acquired, which is why the
  // correct release on the next line still succeeds.
  EXPECT_EQ(render_->ReleaseBuffer(101, 0), AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(render_->ReleaseBuffer(100, 0), S_OK);
  EXPECT_EQ(Padding(), 100u);
  // 100 frames are queued, so 2300 are free and 2301 is one too many.
  EXPECT_EQ(render_->GetBuffer(2301, &data), AUDCLNT_E_BUFFER_TOO_LARGE);

  // Fixes the counter before the start, so the device makes no passes of its own while the state
  // rules are checked.
  wt::SetPerformanceCounter(1000000000);
  EXPECT_EQ(client_->Start(), S_OK);
  EXPECT_EQ(client_->Start(), AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(client_->Reset(), AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(client_->Stop(), S_OK);
  // Stopping a stopped stream is not an error: S_FALSE is a success code.
  EXPECT_EQ(client_->Stop(), S_FALSE);
  // Reset needs a stopped stream and discards the 100 frames still queued.
  EXPECT_EQ(client_->Reset(), S_OK);
  EXPECT_EQ(Padding(), 0u);
}

TEST_F(AudioEndpoint, DeviceConsumesOnePeriodPerPassAndRecordsWhatPlayed) {
  wt::SetPerformanceCounter(5000000000);
  OpenStream(2, 44100);
  Write(1000, 0.0f);
  // The samples written are not zero, so the zeros found in the record further down come from the
  // silent flag and not from the data.
  Write(500, 2000.0f, AUDCLNT_BUFFERFLAGS_SILENT);
  ASSERT_EQ(client_->Start(), S_OK);

  // position starts at 1 so that the 0 expected below must have been written by the call.
  UINT64 frequency = 0, position = 1, qpc = 0;
  ASSERT_EQ(clock_->GetFrequency(&frequency), S_OK);
  // The clock counts bytes: 44100 frames of 8 bytes per second. Positions below are therefore
  // frames times 8.
  EXPECT_EQ(frequency, 44100u * 8);
  ASSERT_EQ(clock_->GetPosition(&position, &qpc), S_OK);
  EXPECT_EQ(position, 0u);  // nothing consumed before the first pass

  // Half a period: no pass yet.
  wt::StepAudioDevice(50000);
  EXPECT_EQ(Padding(), 1500u);
  EXPECT_EQ(WaitForSingleObject(event_, 0), (DWORD)WAIT_TIMEOUT);
  // The first pass takes 441 frames at 44.1 kHz and signals the event.
  wt::StepAudioDevice(50000);
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
  // 1500 frames written less the 441 of one period.
  EXPECT_EQ(Padding(), 1059u);
  ASSERT_EQ(clock_->GetPosition(&position, &qpc), S_OK);
  EXPECT_EQ(position, 441u * 8);
  EXPECT_EQ(qpc, 5000100000u);  // the counter at the pass

  // Four more passes drain the last 1059 frames and starve for the rest.
  wt::StepAudioDevice(400000);
  EXPECT_EQ(Padding(), 0u);
  ASSERT_EQ(clock_->GetPosition(&position, &qpc), S_OK);
  EXPECT_EQ(position, 1500u * 8);  // the device clock holds while there is nothing to play
  EXPECT_EQ(client_->Stop(), S_OK);

  wt::AudioStreamRecord r = wt::AudioStreams().at(0);
  EXPECT_EQ(r.passes, 5u);
  // Five passes ask for 2205 frames and 1500 were written, so 705 are missing: 264 in the fourth
  // pass and 441 in the fifth.
  EXPECT_EQ(r.starvedFrames, 5u * 441 - 1500);
  // 1500 stereo frames make 3000 samples; the starved frames are not part of the record.
  ASSERT_EQ(r.played.size(), 3000u);
  for (size_t i = 0; i < 2000; ++i) ASSERT_EQ(r.played[i], (float)i) << i;
  for (size_t i = 2000; i < 3000; ++i) ASSERT_EQ(r.played[i], 0.0f) << i;

  // A reset empties the buffer and restarts the position.
  ASSERT_EQ(client_->Reset(), S_OK);
  ASSERT_EQ(clock_->GetPosition(&position, &qpc), S_OK);
  EXPECT_EQ(position, 0u);
}

TEST_F(AudioEndpoint, PassesRunInRealTimeWhenTheCounterIsNotFrozen) {
  OpenStream(2, 48000);
  // Fills the whole 50 ms buffer before the start. The counter is left unset here, so no step call
  // drives the device.
  Write(2400, 0.0f);
  ASSERT_EQ(client_->Start(), S_OK);
  // Generous: the pass thread signals every 10 ms.
  ASSERT_EQ(WaitForSingleObject(event_, 20000), WAIT_OBJECT_0);
  // Checks only that something was consumed, because the number of passes made by now depends on
  // scheduling.
  EXPECT_LT(Padding(), 2400u);
  EXPECT_EQ(client_->Stop(), S_OK);
}

TEST_F(AudioEndpoint, MissingAndInvalidatedDevices) {
  wt::SetAudioDeviceMissing(true);
  EXPECT_EQ(Activate(), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  wt::SetAudioDeviceMissing(false);

  wt::SetPerformanceCounter(1000000000);
  OpenStream(2, 48000);
  Write(1000, 0.0f);
  ASSERT_EQ(client_->Start(), S_OK);
  wt::InvalidateAudioDevice();
  UINT32 padding = 0;
  BYTE* data = nullptr;
  UINT64 position = 0;
  // After invalidation the client, the render service and the clock all report the loss, and so
  // does Stop.
  EXPECT_EQ(client_->GetCurrentPadding(&padding), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(render_->GetBuffer(10, &data), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(clock_->GetPosition(&position, nullptr), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(client_->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);
  // Ten periods pass, yet the 1000 queued frames must not show up as played.
  wt::StepAudioDevice(1000000);
  EXPECT_TRUE(wt::AudioStreams().at(0).played.empty());

  // The next activation finds a working device.
  render_.Reset();
  clock_.Reset();
  client_.Reset();
  OpenStream(2, 48000);
  EXPECT_EQ(Padding(), 0u);
}

TEST_F(AudioEndpoint, InjectedFailuresAndClockResults) {
  OpenStream(2, 48000);
  // The count of 1 limits the injected result to a single call; the next one works normally again.
  wt::FailCall("IAudioClient::GetCurrentPadding", 1, (uint32_t)AUDCLNT_E_DEVICE_INVALIDATED);
  UINT32 padding = 0;
  EXPECT_EQ(client_->GetCurrentPadding(&padding), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(client_->GetCurrentPadding(&padding), S_OK);
  // A success code injected into the clock comes back with the position filled in.
  wt::FailCall("IAudioClock::GetPosition", 1, (uint32_t)S_FALSE);
  // Starts at 7 so that a call which skipped the output would be noticed.
  UINT64 position = 7, qpc = 0;
  EXPECT_EQ(clock_->GetPosition(&position, &qpc), S_FALSE);
  EXPECT_EQ(position, 0u);
  EXPECT_NE(qpc, 0u);
}

}  // namespace
