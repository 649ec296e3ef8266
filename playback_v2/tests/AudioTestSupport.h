// Shared pieces of the audio tests: media fixtures, a decoder without a thread that the test
// feeds with synthetic packets, Media Foundation and COM for the test's thread, and the ffmpeg
// command as the independent decoder.
#pragma once
#include <gtest/gtest.h>
#include <mfapi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "AudioDecoder.h"
#include "SampleMailbox.h"
#include "wincompat/audio_testing.h"
#include "wincompat/mf_testing.h"
#include "wincompat/testing.h"

namespace audio_test {

namespace wt = wincompat::testing;

inline std::string FixturePath(const std::string& name) {
  return std::string(TEMBRIX_BINARY_DIR) + "/media_fixtures/" + name;
}
inline std::basic_string<WCHAR> Fixture(const std::string& name) {
  std::string p = FixturePath(name);
  return std::basic_string<WCHAR>(p.begin(), p.end());
}

// A decoder as StartAudioDecoder makes it, negotiated, but without a thread: the test plays the
// decode thread through BeginAudioSeek and AcceptDecodedPacket.
inline AudioDecoder* IdleDecoder(uint32_t rate, uint32_t channels) {
  auto* d = new AudioDecoder();
  d->mailbox = new SampleMailbox();
  d->sourceRate = rate;
  d->channels = channels;
  d->negotiated = 1;
  return d;
}

// A packet of `frames` frames stamped at frame `at`, whose values count up from `value`.
inline PcmPacket Packet(int64_t at, size_t frames, uint32_t channels, float value = 0) {
  PcmPacket p;
  p.first = p.timestampFrame = at;
  p.samples.resize(frames * channels);
  for (size_t i = 0; i < p.samples.size(); ++i) p.samples[i] = value + (float)i;
  return p;
}

// Polls every millisecond, bounded so that a fault fails the test instead of hanging it.
inline bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    Sleep(1);
  }
  return done();
}

// Runs `wait` on a thread of its own with the performance counter frozen, and moves the counter
// on a second at a time: `wait` must still be waiting after seconds - 1 of them (however late
// it started) and give up soon after. Returns the text it gave up with ("" when it did not).
inline std::string GivesUpAfterCounterSeconds(int seconds, const std::function<void()>& wait) {
  wt::SetPerformanceCounter(1000 * 10000000LL);
  std::string text;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    try {
      wait();
    } catch (const std::exception& e) {
      text = e.what();
    }
    done = true;
  });
  for (int i = 0; i + 1 < seconds; ++i) wt::AdvancePerformanceCounter(10000000);
  Sleep(50);
  EXPECT_FALSE(done.load()) << "gave up before " << seconds << " s of the counter";
  for (int i = 0; i < 2000 && !done.load(); ++i) {
    wt::AdvancePerformanceCounter(10000000);
    Sleep(10);
  }
  waiter.join();
  return text;
}

// Media Foundation and a multithreaded apartment for the test's thread, and the layer's audio
// controls back to their defaults.
class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wt::Reset();
    wt::ResetAudioEndpoint();
    wt::ResetMediaFoundation();
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  }
  void TearDown() override {
    CoUninitialize();
    MFShutdown();
    wt::ClearPerformanceCounter();
    wt::ClearFailures();
  }
};

// The file decoded by the ffmpeg command to interleaved float at `channels` channels.
inline std::vector<float> FfmpegFloat(const std::string& name, int channels) {
  std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -i '" + FixturePath(name) + "' -ac " +
                    std::to_string(channels) + " -f f32le -";
  std::vector<float> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  float buf[4096];
  size_t n;
  while ((n = fread(buf, sizeof(float), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

}  // namespace audio_test
