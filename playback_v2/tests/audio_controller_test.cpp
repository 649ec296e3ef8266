// The session clock: the software clock on the counter, the device clock while audio works, the
// hand-over when audio fails, and the controller's shutdown from every state.
#include "AudioController.h"
#include "AudioOutput.h"
#include "AudioTestSupport.h"

using namespace audio_test;

namespace {

constexpr int64_t kSecond = 10000000;
constexpr int64_t kStart = 1000 * kSecond;  // where the tests freeze the counter

double At(int64_t ticks) { return (double)ticks / (double)kSecond; }

class SessionClockTest : public AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    wt::SetPerformanceCounter(kStart);
  }
};

TEST_F(SessionClockTest, SoftwareClockFollowsTheCounter) {
  AudioControllerPtr c = CreateAudioController(Fixture("tone_1k.flac"), false);
  EXPECT_EQ(c->output, nullptr);
  ClockSample s = SampleSessionClock(*c);
  EXPECT_EQ(s.position, 0.0);
  EXPECT_EQ(s.stamp, At(kStart));
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.settled);
  EXPECT_EQ(s.generation, 0u);

  SeekSessionClock(*c, 10.0);
  StartSessionClock(*c);
  wt::AdvancePerformanceCounter(25 * kSecond / 10);
  s = SampleSessionClock(*c);
  EXPECT_EQ(s.position, 10.0);
  EXPECT_EQ(s.stamp, At(kStart));
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.settled);
  EXPECT_EQ(s.generation, 2u);
  // The stop keeps the position reached; a later start goes on from there.
  StopSessionClock(*c);
  s = SampleSessionClock(*c);
  EXPECT_EQ(s.position, 12.5);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.generation, 3u);
  wt::AdvancePerformanceCounter(kSecond);
  StartSessionClock(*c);
  StartSessionClock(*c);  // already running: no change
  wt::AdvancePerformanceCounter(kSecond / 2);
  StopSessionClock(*c);
  StopSessionClock(*c);
  s = SampleSessionClock(*c);
  EXPECT_EQ(s.position, 13.0);
  EXPECT_EQ(s.generation, 5u);
}

TEST_F(SessionClockTest, AudioClockHoldsUntilTheDeviceMovesThenFollowsIt) {
  AudioControllerPtr c = CreateAudioController(Fixture("tone_1k.flac"), true);
  ASSERT_NE(c->output, nullptr) << c->failureText;
  SeekSessionClock(*c, 0.5);
  StartSessionClock(*c);
  ClockSample s = SampleSessionClock(*c);
  EXPECT_EQ(s.position, 0.5);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.settled);  // started, and the device has played nothing yet
  const uint64_t started = s.generation;

  wt::StepAudioDevice(100000);
  s = SampleSessionClock(*c);
  EXPECT_EQ(s.position, 0.5 + 441 / 44100.0);
  EXPECT_EQ(s.stamp, At(kStart + 100000));
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.settled);
  EXPECT_EQ(s.generation, started);
  // A reading the device marks as not exact is not settled.
  wt::FailCall("IAudioClock::GetPosition", 1, (uint32_t)S_FALSE);
  EXPECT_FALSE(SampleSessionClock(*c).settled);

  // The device goes away: the clock goes on from its last reading.
  wt::AdvancePerformanceCounter(200000);
  wt::InvalidateAudioDevice();
  wt::CaptureStderr();
  s = SampleSessionClock(*c);
  const std::string err = wt::TakeStderr();
  EXPECT_EQ(c->output, nullptr);
  EXPECT_EQ(c->failureText.rfind("Video continuing without audio: ", 0), 0u) << c->failureText;
  EXPECT_NE(c->failureText.find("HRESULT=0x88890004"), std::string::npos) << c->failureText;
  EXPECT_EQ(err, "[NativePlaybackV2] " + c->failureText + "\n");
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.settled);
  EXPECT_NEAR(s.position, 0.5 + 441 / 44100.0 + 0.02, 1e-9);  // counter seconds carry rounding
  EXPECT_EQ(s.stamp, At(kStart + 300000));
  wt::AdvancePerformanceCounter(kSecond);
  StopSessionClock(*c);
  EXPECT_NEAR(SampleSessionClock(*c).position, 1.5 + 441 / 44100.0 + 0.02, 1e-9);
}

TEST_F(SessionClockTest, ControllerShutsDownFromEveryState) {
  const int64_t com = wt::LiveObjects("com"), handles = wt::LiveObjects("handle");
  struct Case {
    const char* what;
    std::function<void(AudioController&)> drive;
  } cases[] = {
      {"created", [](AudioController&) {}},
      {"primed", [](AudioController& c) { SeekSessionClock(c, 0.25); }},
      {"playing", [](AudioController& c) {
         SeekSessionClock(c, 0.0);
         StartSessionClock(c);
         wt::StepAudioDevice(300000);
       }},
      {"stopped", [](AudioController& c) {
         SeekSessionClock(c, 0.0);
         StartSessionClock(c);
         StopSessionClock(c);
       }},
      {"past the end", [](AudioController& c) {
         SeekSessionClock(c, 5.0);
         StartSessionClock(c);
         wt::StepAudioDevice(1000000);
       }},
      {"failed", [](AudioController& c) {
         wt::InvalidateAudioDevice();
         SeekSessionClock(c, 0.0);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    AudioControllerPtr c = CreateAudioController(Fixture("tone_1k.flac"), true);
    ASSERT_NE(c->output, nullptr);
    k.drive(*c);
    c.reset();
    EXPECT_EQ(wt::LiveObjects("com"), com);
    EXPECT_EQ(wt::LiveObjects("handle"), handles);
  }
}

}  // namespace
