// The audio output on the simulated endpoint: the stream it opens and its "Audio:" line, the
// fill rules (full buffer, lagging decoder, underruns, gain), a tone played and read back, and
// the fallback texts of every audio failure.
#include <cmath>
#include <stdexcept>

#include "AudioController.h"
#include "AudioOutput.h"
#include "AudioTestSupport.h"

using namespace audio_test;

namespace {

constexpr int64_t kPeriod = 100000;  // one device period of the counter

UINT32 Padding(AudioOutput& o) {
  UINT32 p = 0;
  EXPECT_EQ(o.client->GetCurrentPadding(&p), S_OK);
  return p;
}

// Replaces the output's decoder with one the test feeds; returns it.
AudioDecoder* SwapInIdleDecoder(AudioOutput& o, AudioDecodeState& state) {
  std::lock_guard<std::mutex> g(o.lock);
  StopAudioDecoder(o.decoder);
  o.decoder = IdleDecoder(o.sourceRate, o.channels);
  BeginAudioSeek(*o.decoder, state);
  return o.decoder;
}

class AudioOutputTest : public AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    com_ = wt::LiveObjects("com");
    handles_ = wt::LiveObjects("handle");
  }
  void TearDown() override {
    EXPECT_EQ(wt::LiveObjects("com"), com_);
    EXPECT_EQ(wt::LiveObjects("handle"), handles_);
    AudioTest::TearDown();
  }
  int64_t com_ = 0, handles_ = 0;
};

TEST_F(AudioOutputTest, StreamRunsAtTheSourceRateAndSaysSo) {
  struct Case {
    const char* file;
    uint16_t mixChannels;
    uint32_t mixRate;
    const char* line;
  } cases[] = {
      {"tone_1k.flac", 2, 48000,
       "Audio: streamed decoded media PCM; sourceRate=44100 deviceRate=48000 channels=2 bufferMs=50.00 "
       "clockFrequency=352800\n"},
      {"mono_44k.wav", 6, 44100,
       "Audio: streamed decoded media PCM; sourceRate=44100 deviceRate=44100 channels=6 bufferMs=50.00 "
       "clockFrequency=1058400\n"},
      {"aac_440.m4a", 1, 96000,
       "Audio: streamed decoded media PCM; sourceRate=48000 deviceRate=96000 channels=1 bufferMs=50.00 "
       "clockFrequency=192000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    wt::ResetAudioEndpoint();
    wt::AudioMixFormat mix;
    mix.channels = c.mixChannels;
    mix.sampleRate = c.mixRate;
    wt::SetAudioMixFormat(mix);
    wt::CaptureStdout();
    AudioOutput* o = CreateAudioOutput(Fixture(c.file));
    EXPECT_EQ(wt::TakeStdout(), c.line);
    EXPECT_EQ(o->gain.load(), 0.08f);
    EXPECT_EQ(o->mixBuffer.size(), (size_t)o->bufferFrames * c.mixChannels);
    const wt::AudioStreamRecord r = wt::AudioStreams().at(0);
    EXPECT_EQ(r.shareMode, 0u);
    EXPECT_EQ(r.streamFlags, 0x88040000u);
    EXPECT_EQ(r.bufferDuration, 500000);
    EXPECT_EQ(r.periodicity, 0);
    EXPECT_EQ(r.sampleRate, o->sourceRate);
    EXPECT_EQ(r.channels, c.mixChannels);
    EXPECT_TRUE(r.isFloat);
    ShutdownAudioOutput(o);
  }
}

TEST_F(AudioOutputTest, FillRules) {
  wt::SetPerformanceCounter(1000000000);
  AudioOutput* o = CreateAudioOutput(Fixture("tone_1k.flac"));
  AudioDecodeState state;
  AudioDecoder* d = SwapInIdleDecoder(*o, state);
  const UINT32 buffer = o->bufferFrames;  // 2205 at 44.1 kHz
  ASSERT_EQ(buffer, 2205u);
  AcceptDecodedPacket(*d, state, Packet(0, 2000, 2, 1), 0, 0);
  AcceptDecodedPacket(*d, state, Packet(2000, 646, 2, 10001), 0, 0);
  AcceptDecodedPacket(*d, state, Packet(2646, 1, 2, 0), 0, 0);  // frames 0..2646 are queued
  {
    std::lock_guard<std::mutex> g(o->lock);
    ASSERT_TRUE(FillAudioBuffer(*o, false));  // priming fills the whole buffer
    EXPECT_EQ(o->framesWritten, buffer);
    ASSERT_TRUE(FillAudioBuffer(*o, true));  // full: nothing written
    EXPECT_EQ(o->framesWritten, buffer);
    EXPECT_EQ(o->underruns, 0u);
    ASSERT_EQ(o->client->Start(), S_OK);
  }
  // One period played: the fill takes the next 441 frames.
  wt::StepAudioDevice(kPeriod);
  o->gain = 0.5f;
  {
    std::lock_guard<std::mutex> g(o->lock);
    EXPECT_EQ(Padding(*o), buffer - 441);
    ASSERT_TRUE(FillAudioBuffer(*o, true));
    EXPECT_EQ(o->framesWritten, buffer + 441);
    // The decoder lags: a running fill writes silence and still advances.
    wt::StepAudioDevice(kPeriod);
    ASSERT_TRUE(FillAudioBuffer(*o, true));
    EXPECT_EQ(o->framesWritten, buffer + 882);
    // Priming does not write what is not decoded.
    wt::StepAudioDevice(kPeriod);
    EXPECT_FALSE(FillAudioBuffer(*o, false));
    EXPECT_EQ(o->framesWritten, buffer + 882);
    EXPECT_EQ(o->underruns, 0u);
    // The device runs dry: only a running fill counts it.
    wt::StepAudioDevice(10 * kPeriod);
    EXPECT_EQ(Padding(*o), 0u);
    EXPECT_FALSE(FillAudioBuffer(*o, false));
    EXPECT_EQ(o->underruns, 0u);
    // Decoded frames at gain 0 are digital silence, and the empty buffer still counts.
    AcceptDecodedPacket(*d, state, Packet(2647, 3000, 2, 1), MF_SOURCE_READERF_ENDOFSTREAM, 0);
    o->gain = 0.0f;
    ASSERT_TRUE(FillAudioBuffer(*o, true));
    EXPECT_EQ(o->underruns, 1u);
    EXPECT_EQ(o->framesWritten, buffer + 882 + buffer);
    wt::StepAudioDevice(10 * kPeriod);
  }
  const std::vector<float> played = wt::AudioStreams().at(0).played;
  ASSERT_GE(played.size(), 2u * (buffer + 882 + buffer));
  // The first buffer at the initial gain, the next period at 0.5, then silence: the lag, and gain 0.
  for (size_t i = 0; i < 2 * 2000; ++i) ASSERT_EQ(played[i], 0.08f * (1.0f + (float)i)) << i;
  for (size_t i = 2 * 2000; i < 2 * 2205; ++i) ASSERT_EQ(played[i], 0.08f * (10001.0f + (float)(i - 4000))) << i;
  for (size_t i = 2 * 2205; i < 2 * 2646; ++i) ASSERT_EQ(played[i], 0.5f * (10001.0f + (float)(i - 4000))) << i;
  for (size_t i = 2 * 2646; i < played.size(); ++i) ASSERT_EQ(played[i], 0.0f) << i;
  ShutdownAudioOutput(o);
}

// The tone file played at gain 1 with the counter frozen, a period at a time.
class TonePlayback : public AudioOutputTest {
 protected:
  void SetUp() override {
    AudioOutputTest::SetUp();
    reference_ = FfmpegFloat("tone_1k.flac", 2);
    ASSERT_EQ(reference_.size(), 2u * 44100);
    wt::SetPerformanceCounter(1000000000);
    c_ = CreateAudioController(Fixture("tone_1k.flac"), true);
    ASSERT_NE(c_->output, nullptr) << c_->failureText;
    c_->output->gain = 1.0f;
  }
  void TearDown() override {
    c_.reset();
    AudioOutputTest::TearDown();
  }
  // As the loop does: stop, seek, start; then `periods` device periods, each refilled.
  void Play(double seconds, int periods) {
    AudioOutput& o = *c_->output;
    StopSessionClock(*c_);
    SeekSessionClock(*c_, seconds);
    ASSERT_EQ(Padding(o), o.bufferFrames);  // primed before the seek returns
    // Decoded to the end before playing, so that no fill finds the decoder behind.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> g(o.decoder->lock);
      return o.decoder->endOfStream != 0;
    }));
    StartSessionClock(*c_);
    for (int pass = 0; pass < periods; ++pass) {
      wt::StepAudioDevice(kPeriod);
      ASSERT_TRUE(Eventually([&] { return Padding(o) == o.bufferFrames; })) << pass;
    }
    ASSERT_TRUE(c_->failureText.empty()) << c_->failureText;
  }
  std::vector<float> reference_;
  AudioControllerPtr c_;
};

TEST_F(TonePlayback, ReadsBackAsTheIndependentDecode) {
  Play(0.0, 110);
  ClockSample s = SampleSessionClock(*c_);
  EXPECT_EQ(s.position, 110 * 441 / 44100.0);
  StopSessionClock(*c_);
  const wt::AudioStreamRecord r = wt::AudioStreams().at(0);
  ASSERT_EQ(r.played.size(), 2u * 110 * 441);
  for (size_t i = 0; i < reference_.size(); ++i) ASSERT_EQ(r.played[i], reference_[i]) << i;
  for (size_t i = reference_.size(); i < r.played.size(); ++i) ASSERT_EQ(r.played[i], 0.0f) << i;
  EXPECT_EQ(r.starvedFrames, 0u);
}

TEST_F(TonePlayback, SeeksPrimeFromTheTargetFrame) {
  Play(0.5, 5);
  Play(0.25, 3);
  const std::vector<float> played = wt::AudioStreams().at(0).played;
  ASSERT_EQ(played.size(), 2u * 8 * 441);
  for (size_t i = 0; i < 2 * 5 * 441; ++i) ASSERT_EQ(played[i], reference_[2 * 22050 + i]) << i;
  for (size_t i = 0; i < 2 * 3 * 441; ++i) ASSERT_EQ(played[2 * 5 * 441 + i], reference_[2 * 11025 + i]) << i;
}

TEST_F(AudioOutputTest, SeekFailures) {
  AudioControllerPtr c = CreateAudioController(Fixture("tone_1k.flac"), true);
  ASSERT_NE(c->output, nullptr);
  wt::CaptureStderr();
  SeekSessionClock(*c, -1.0);
  wt::TakeStderr();
  EXPECT_EQ(c->failureText, "Video continuing without audio: negative audio seek");

  // A decoder that never delivers: priming gives up after 5 s of the counter.
  AudioOutput* o = CreateAudioOutput(Fixture("tone_1k.flac"));
  AudioDecodeState state;
  SwapInIdleDecoder(*o, state);
  EXPECT_EQ(GivesUpAfterCounterSeconds(5, [&] { SeekAudio(*o, 0.0); }), "audio priming timeout");
  ShutdownAudioOutput(o);
}

TEST_F(AudioOutputTest, EveryAudioFailureLeavesTheVideoAClockAndAReason) {
  struct Case {
    const char* what;
    const char* file;
    std::function<void()> arrange;
    std::string reason;
  };
  wt::AudioMixFormat pcm16;
  pcm16.bitsPerSample = 16;
  pcm16.floatSubFormat = false;
  const Case cases[] = {
      {"no device", "tone_1k.flac", [] { wt::SetAudioDeviceMissing(true); },
       "default audio endpoint: HRESULT=0x80070490"},
      {"16-bit mix format", "tone_1k.flac", [&] { wt::SetAudioMixFormat(pcm16); },
       "probe requires a float32 audio mix format"},
      {"Initialize refused", "tone_1k.flac",
       [] { wt::FailCall("IAudioClient::Initialize", 1, (uint32_t)AUDCLNT_E_DEVICE_IN_USE); },
       "shared audio initialize: HRESULT=0x8889000A"},
      {"no audio stream", "bframes.mp4", [] {}, "select audio stream: HRESULT=0xC00D36B3"},
      {"missing file", "missing.m4a", [] {}, "open audio reader: HRESULT=0x80070002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wt::ResetAudioEndpoint();
    wt::ClearFailures();
    c.arrange();
    wt::CaptureStderr();
    AudioControllerPtr controller = CreateAudioController(Fixture(c.file), true);
    EXPECT_EQ(wt::TakeStderr(), "[NativePlaybackV2] Video continuing without audio: " + c.reason + "\n");
    EXPECT_EQ(controller->failureText, "Video continuing without audio: " + c.reason);
    EXPECT_EQ(controller->output, nullptr);
    // The software clock carries the video.
    SeekSessionClock(*controller, 2.0);
    StartSessionClock(*controller);
    ClockSample s = SampleSessionClock(*controller);
    EXPECT_TRUE(s.running);
    EXPECT_TRUE(s.settled);
    EXPECT_EQ(s.position, 2.0);
  }
}

TEST_F(AudioOutputTest, DeviceInvalidatedMidStream) {
  struct Case {
    const char* what;
    bool wakeWorker;  // the render worker meets the loss first, else the loop's next call
    std::string reason;
  } cases[] = {
      {"render worker", true, "audio padding: HRESULT=0x88890004"},
      {"seek", false, "audio seek stop: HRESULT=0x88890004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A frozen counter: the full buffer stays full, so the worker's fills only read the padding.
    wt::SetPerformanceCounter(1000000000);
    AudioControllerPtr controller = CreateAudioController(Fixture("tone_1k.flac"), true);
    ASSERT_NE(controller->output, nullptr);
    SeekSessionClock(*controller, 0.0);
    StartSessionClock(*controller);
    wt::InvalidateAudioDevice();
    wt::CaptureStderr();
    if (c.wakeWorker) {
      AudioOutput& o = *controller->output;
      SetEvent(o.bufferEvent);
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> g(o.lock);
        return !o.error.empty();
      }));
      SampleSessionClock(*controller);
    } else {
      SeekSessionClock(*controller, 1.0);
    }
    EXPECT_EQ(wt::TakeStderr(), "[NativePlaybackV2] Video continuing without audio: " + c.reason + "\n");
    EXPECT_EQ(controller->failureText, "Video continuing without audio: " + c.reason);
    EXPECT_EQ(controller->output, nullptr);
  }
}

}  // namespace
