// Sessions playing real files end to end through the player stand-in: the loop, the session run,
// the bridge and the render-thread consumer, with the engine texture read back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "PlaybackTestSupport.h"
#include "SharedFrameBridge.h"
#include "wincompat/audio_testing.h"
#include "wincompat/d3d11_testing.h"
#include "wincompat/mf_testing.h"
#include "wincompat/testing.h"

namespace {

namespace wt = wincompat::testing;
using playback_test::MediaFixture;
using playback_test::PlaybackTest;

constexpr uint32_t kWidth = 160;
constexpr uint32_t kHeight = 120;

// Issues render events for the session until `done` holds for its poll (bounded, so a fault fails
// the test instead of hanging it). Every poll on the way goes through `each`.
bool RenderUntil(host::PlaybackPlayer& player, uint64_t id, const std::function<bool(const host::PlaybackPoll&)>& done,
                 const std::function<void(const host::PlaybackPoll&)>& each = nullptr) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    player.RenderEvent(id);
    const host::PlaybackPoll p = player.Poll(id);
    if (p.code == 1 && each) each(p);
    if (p.code == 1 && done(p)) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Frame n of the file as ffmpeg decodes it, in BGRA with the studio range expanded.
std::vector<uint8_t> FfmpegFrame(const std::string& file, int n) {
  const std::string out =
      (std::filesystem::temp_directory_path() / ("tembrix_play_" + std::to_string(getpid()) + ".raw")).string();
  const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + file +
                              "' -vf 'select=eq(n\\," + std::to_string(n) +
                              "),scale=in_color_matrix=bt709:in_range=tv:out_range=pc:flags=accurate_rnd+full_chroma_int,format=bgra' -frames:v 1 "
                              "-f rawvideo '" + out + "'";
  std::vector<uint8_t> frame(kWidth * kHeight * 4);
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  EXPECT_TRUE(in.read(reinterpret_cast<char*>(frame.data()), (std::streamsize)frame.size()));
  std::filesystem::remove(out);
  return frame;
}

// A session playing play.mp4 into a bound engine texture.
struct PlayingSession {
  PlayingSession(host::PlaybackPlayer& player, bool withAudio = false) : player(player) {
    EXPECT_EQ(player.OpenSession(playback_test::WideFixture("play.mp4").c_str(), withAudio, &id), 1);
    target = player.CreateTarget(kWidth, kHeight);
    EXPECT_NE(target, nullptr);
  }
  ~PlayingSession() {
    if (target) target->Release();
  }
  host::PlaybackPlayer& player;
  uint64_t id = 0;
  ID3D11Texture2D* target = nullptr;
};

// Plays from the start, then pauses on a frame of a later time: the status shows no frame of a new
// token until one of its own seek generation, the clock waits for the confirmed token, and the
// engine texture holds the frame ffmpeg decodes for that time.
TEST_F(PlaybackTest, PlaysIntoTheEngineTextureAsFfmpegDecodes) {
  PlayingSession s(player);
  const auto& x = player.Exports();
  // A bind made before the run has its bridge holds.
  ASSERT_EQ(x.BindTarget(s.id, s.target), 1);
  uint64_t request = 0;
  ASSERT_EQ(x.Submit(s.id, 1, 0.0, 1, 0.0f, &request), 1);

  bool sawWaitingClock = false;
  auto clockFollowsConfirmation = [&](const host::PlaybackPoll& p) {
    if (p.token != 1) return;
    if (p.clockRunning) {
      EXPECT_EQ(p.confirmedToken, 1u) << "clock started before the frame was on screen";
    }
    if (p.state == 1 && !p.clockRunning) sawWaitingClock = true;
  };
  ASSERT_TRUE(RenderUntil(
      player, s.id, [](const host::PlaybackPoll& p) { return p.clockRunning && p.presentedStartSeconds >= 0.5; },
      clockFollowsConfirmation));
  EXPECT_TRUE(sawWaitingClock);

  const double pauseAt = 1.5;
  ASSERT_EQ(x.Submit(s.id, 2, pauseAt, 0, 0.0f, &request), 1);
  auto onlyNewFrames = [&](const host::PlaybackPoll& p) {
    if (p.token != 2) return;
    if (p.state == 1) {
      EXPECT_LE(p.frameStartSeconds, pauseAt);
      EXPECT_GT(p.frameEndSeconds, pauseAt);
    } else {
      EXPECT_EQ(p.state, 0);
    }
    EXPECT_EQ(p.clockRunning, 0u);
  };
  ASSERT_TRUE(RenderUntil(
      player, s.id, [](const host::PlaybackPoll& p) { return p.presentedToken == 2 && p.confirmedToken == 2; },
      onlyNewFrames));
  const host::PlaybackPoll p = player.Poll(s.id);
  EXPECT_LE(p.presentedStartSeconds, pauseAt);
  EXPECT_GT(p.presentedEndSeconds, pauseAt);

  const std::vector<uint8_t> reference =
      FfmpegFrame(MediaFixture("play.mp4"), (int)std::lround(p.presentedStartSeconds * 25));
  std::vector<uint8_t> bytes;
  UINT pitch = 0;
  ASSERT_TRUE(wt::ReadTexture(s.target, 0, &bytes, &pitch, nullptr));
  // The engine texture holds the picture bottom row first. Every pixel is within 2 code values per
  // channel where the picture is flat around it; at chroma edges the simulated processor takes the
  // nearest chroma sample where swscale interpolates.
  int compared = 0, off = 0;
  for (uint32_t y = 1; y + 1 < kHeight; ++y)
    for (uint32_t px = 1; px + 1 < kWidth; ++px) {
      bool flat = true;
      for (int dy = -1; dy <= 1 && flat; ++dy)
        for (int dx = -1; dx <= 1 && flat; ++dx)
          for (int c = 0; c < 3 && flat; ++c)
            flat = std::abs((int)reference[((y + dy) * kWidth + px + dx) * 4 + c] -
                            (int)reference[(y * kWidth + px) * 4 + c]) <= 2;
      if (!flat) continue;
      ++compared;
      for (int c = 0; c < 3; ++c)
        if (std::abs((int)bytes[(kHeight - 1 - y) * pitch + px * 4 + c] - (int)reference[(y * kWidth + px) * 4 + c]) > 2) ++off;
    }
  EXPECT_GT(compared, (int)(kWidth * kHeight / 3));
  EXPECT_EQ(off, 0);
}

// True once the session's bridge has a consumer copy in flight (a slot the render thread owns).
bool ConsumerCopyInFlight(uint64_t id) {
  auto [code, session] = FindSession(id);
  if (code != 1) return false;
  std::lock_guard<std::mutex> lock(session->bridgeLock);
  if (!session->bridge) return false;
  for (const SharedFrameSlot& slot : session->bridge->slots)
    if (slot.state.load() == kSlotConsumerCopy) return true;
  return false;
}

// Plays until frames are on screen; with `holdCopy` the engine's next copy stays in flight.
void PlayUntilOnScreen(host::PlaybackPlayer& player, PlayingSession& s, bool holdCopy) {
  uint64_t request = 0;
  ASSERT_EQ(player.Exports().BindTarget(s.id, s.target), 1);
  ASSERT_EQ(player.Exports().Submit(s.id, 1, 0.0, 1, 0.0f, &request), 1);
  ASSERT_TRUE(RenderUntil(player, s.id, [](const host::PlaybackPoll& p) { return p.presentedToken == 1; }));
  if (!holdCopy) return;
  wt::HoldGpuCompletion(player.Device(), true);
  ASSERT_TRUE(RenderUntil(player, s.id, [&](const host::PlaybackPoll&) { return ConsumerCopyInFlight(s.id); }));
}

struct ResetCase {
  const char* name;
  bool renderEventsGoOn;
  bool copyInFlight;  // the engine's copy never completes: the render thread no longer serves the session
};

// A device reset (events 2 then 3) while a session plays closes it; its run retires the bridge and
// lets go of every texture and the decoder device, also when a consumer copy is still in flight and
// no render event comes for it any more.
TEST_F(PlaybackTest, DeviceResetWhilePlayingEndsInRetirement) {
  const ResetCase cases[] = {
      {"render events go on", true, false},
      {"copy in flight, no more render events", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t textures = wt::LiveObjects("texture");
    const int64_t devices = wt::LiveObjects("d3d11.device");
    {
      PlayingSession s(player);
      PlayUntilOnScreen(player, s, c.copyInFlight);
      player.ResetDevice();
      host::PlaybackPoll p;
      if (c.renderEventsGoOn) {
        ASSERT_TRUE(RenderUntil(player, s.id, [](const host::PlaybackPoll& q) { return q.workerFinished == 1; }));
        p = player.Poll(s.id);
      } else {
        p = player.WaitForRunEnd(s.id);
      }
      EXPECT_EQ(p.workerFinished, 1u);
      EXPECT_EQ(p.state, 3);
      wt::HoldGpuCompletion(player.Device(), false);
      EXPECT_EQ(player.Exports().Close(s.id), 1);
    }
    EXPECT_TRUE(playback_test::WaitFor([&] {
      return wt::LiveObjects("texture") == textures && wt::LiveObjects("d3d11.device") == devices;
    })) << wt::LiveObjects("texture") - textures << " textures left";
  }
}

// Sessions whose device was revoked while the engine held one of their frames: each run still ends,
// so their slots free up and a ninth session opens.
TEST_F(PlaybackTest, EightRevokedSessionsLeaveRoomForTheNinth) {
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    PlayingSession s(player);
    PlayUntilOnScreen(player, s, true);
    player.ResetDevice();
    // The held copy may complete now: the render thread no longer looks at a revoked session.
    wt::HoldGpuCompletion(player.Device(), false);
    EXPECT_EQ(player.Exports().Close(s.id), 1);
  }
  uint64_t ninth = 0;
  EXPECT_EQ(player.OpenSession(playback_test::WideFixture("play.mp4").c_str(), false, &ninth), 1);
  EXPECT_NE(ninth, 0u);
}

// Steps shown one after the other: a small step forward decodes on, a step back or a long step
// forward seeks the decoder; each step's frame covers its time once it is on screen.
TEST_F(PlaybackTest, StepsSeekOnlyBackOrFarForward) {
  struct Case {
    double seconds;
    bool seeks;
  };
  const Case cases[] = {{1.0, true}, {1.5, false}, {1.4, true}, {2.9, true}, {2.95, false}};
  PlayingSession s(player);
  ASSERT_EQ(player.Exports().BindTarget(s.id, s.target), 1);
  uint64_t token = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const size_t seeks = wt::SeekPositions().size();
    uint64_t request = 0;
    ASSERT_EQ(player.Exports().Step(s.id, ++token, c.seconds, &request), 1);
    ASSERT_TRUE(RenderUntil(player, s.id, [&](const host::PlaybackPoll& p) {
      return p.presentedToken == token && p.confirmedToken == token;
    }));
    const host::PlaybackPoll p = player.Poll(s.id);
    EXPECT_LE(p.presentedStartSeconds, c.seconds);
    EXPECT_GT(p.presentedEndSeconds, c.seconds);
    EXPECT_EQ(wt::SeekPositions().size() > seeks, c.seeks);
  }
}

// Posting the same token again with playing 0 pauses the clock where it is, without a seek.
TEST_F(PlaybackTest, PauseOfThePlayingTokenStopsTheClockWithoutSeeking) {
  PlayingSession s(player);
  PlayUntilOnScreen(player, s, false);
  ASSERT_TRUE(RenderUntil(player, s.id, [](const host::PlaybackPoll& p) { return p.clockRunning == 1; }));
  const size_t seeks = wt::SeekPositions().size();
  uint64_t request = 0;
  ASSERT_EQ(player.Exports().Submit(s.id, 1, 0.0, 0, 0.0f, &request), 1);
  ASSERT_TRUE(RenderUntil(player, s.id, [&](const host::PlaybackPoll& p) {
    return p.requestId == request && p.state == 1 && p.clockRunning == 0;
  }));
  const double pausedAt = player.Poll(s.id).clockSeconds;
  EXPECT_GT(pausedAt, 0.0);
  for (int i = 0; i < 20; ++i) player.RenderEvent(s.id);
  EXPECT_EQ(player.Poll(s.id).clockSeconds, pausedAt);
  EXPECT_EQ(wt::SeekPositions().size(), seeks);
}

// A session opened with audio plays by the device's clock while its audio works; a device whose mix
// format the audio path cannot use leaves the video playing on the software clock, with the reason
// in the status message.
TEST_F(PlaybackTest, AudioSessionsPlayWithOrWithoutTheirSound) {
  struct Case {
    const char* name;
    wt::AudioMixFormat mix;
    const char* message;
  };
  wt::AudioMixFormat pcm16;
  pcm16.formatTag = 1;
  pcm16.bitsPerSample = 16;
  const Case cases[] = {
      {"float mix", wt::AudioMixFormat{}, ""},
      {"16-bit mix", pcm16, "Video continuing without audio: probe requires a float32 audio mix format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wt::ResetAudioEndpoint();
    wt::SetAudioMixFormat(c.mix);
    uint64_t id = 0;
    ASSERT_EQ(player.OpenSession(playback_test::WideFixture("h264_aac.mp4").c_str(), true, &id), 1);
    ID3D11Texture2D* target = player.CreateTarget(kWidth, kHeight);
    uint64_t request = 0;
    ASSERT_EQ(player.Exports().BindTarget(id, target), 1);
    ASSERT_EQ(player.Exports().Submit(id, 1, 0.0, 1, 0.5f, &request), 1);
    ASSERT_TRUE(RenderUntil(player, id, [](const host::PlaybackPoll& p) {
      return p.state == 1 && p.clockRunning && p.presentedStartSeconds >= 0.3;
    }));
    const host::PlaybackPoll p = player.Poll(id);
    EXPECT_EQ(p.message, c.message);
    const auto streams = wt::AudioStreams();
    const bool played = !streams.empty() && !streams.back().played.empty();
    EXPECT_EQ(played, c.message[0] == 0);
    EXPECT_EQ(player.Exports().Close(id), 1);
    EXPECT_EQ(player.WaitForRunEnd(id).workerFinished, 1u);
    target->Release();
  }
  wt::ResetAudioEndpoint();
}

// With sound the picture follows the device's clock, not the performance counter. The counter is
// frozen, so the device consumes only when the test steps it: between steps the frame on screen
// stays where the audio is, however long the render thread goes on; after each step the frame on
// screen is the one covering the new audio position. A step longer than the device's buffer leaves
// the device dry: the counter moves on by the whole step, the audio (and so the picture) only by
// what the buffer held.
TEST_F(PlaybackTest, TheAudioClockDrivesTheFrameOnScreen) {
  struct Restore {
    ~Restore() {
      wt::ClearPerformanceCounter();
      wt::ResetAudioEndpoint();
    }
  } restore;
  wt::ResetAudioEndpoint();
  wt::SetAudioCapture(false);
  wt::SetPerformanceCounter(1000000000);
  uint64_t id = 0;
  ASSERT_EQ(player.OpenSession(playback_test::WideFixture("h264_aac.mp4").c_str(), true, &id), 1);
  ID3D11Texture2D* target = player.CreateTarget(kWidth, kHeight);
  uint64_t request = 0;
  ASSERT_EQ(player.Exports().BindTarget(id, target), 1);
  ASSERT_EQ(player.Exports().Submit(id, 1, 0.0, 1, 0.5f, &request), 1);
  ASSERT_TRUE(RenderUntil(player, id, [](const host::PlaybackPoll& p) {
    return p.presentedToken == 1 && p.confirmedToken == 1;
  }));
  // The loop starts the device once the first frame is on screen.
  ASSERT_TRUE(playback_test::WaitFor([] {
    const auto streams = wt::AudioStreams();
    return !streams.empty() && streams.back().running;
  }));
  const wt::AudioStreamRecord stream = wt::AudioStreams().back();
  auto refilled = [&] { return wt::AudioStreams().back().padding == stream.bufferFrames; };
  ASSERT_TRUE(playback_test::WaitFor(refilled));

  constexpr int64_t kPeriod = 100000;  // one device period, 10 ms
  struct Case {
    const char* name;
    int64_t ticks;
    bool paced;  // one period at a time, each refilled by the render worker before the next
  };
  // The audio positions reached (0, 0.30, 0.35, 0.62 s) lie inside 40 ms frames, away from their edges.
  const Case cases[] = {
      {"device started, nothing consumed", 0, true},
      {"300 ms paced", 3000000, true},
      {"500 ms at once, dry after the buffer", 5000000, false},
      {"270 ms paced", 2700000, true},
  };
  double at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.paced) {
      for (int64_t t = 0; t < c.ticks; t += kPeriod) {
        wt::StepAudioDevice(kPeriod);
        ASSERT_TRUE(playback_test::WaitFor(refilled));
      }
      at += c.ticks / 1e7;
    } else {
      wt::StepAudioDevice(c.ticks);
      ASSERT_TRUE(playback_test::WaitFor(refilled));
      at += (double)stream.bufferFrames / stream.sampleRate;
    }
    const bool moving = at > 0;
    auto covers = [&](const host::PlaybackPoll& p) {
      return p.presentedStartSeconds <= at && p.presentedEndSeconds > at;
    };
    ASSERT_TRUE(RenderUntil(player, id, [&](const host::PlaybackPoll& p) {
      return p.clockRunning == (moving ? 1u : 0u) && std::abs(p.clockSeconds - at) < 1e-6 && covers(p);
    })) << player.Poll(id).clockSeconds;
    // Time goes on for the render thread while the device holds still: the frame does not move.
    int events = 0;
    ASSERT_TRUE(RenderUntil(
        player, id, [&](const host::PlaybackPoll&) { return ++events >= 100; },
        [&](const host::PlaybackPoll& p) {
          EXPECT_TRUE(covers(p)) << p.presentedStartSeconds << " .. " << p.presentedEndSeconds;
          EXPECT_NEAR(p.clockSeconds, at, 1e-6);
        }));
  }
  EXPECT_EQ(player.Poll(id).message, "");
  EXPECT_EQ(player.Exports().Close(id), 1);
  wt::ClearPerformanceCounter();
  EXPECT_EQ(player.WaitForRunEnd(id).workerFinished, 1u);
  target->Release();
}

// Retirement that fails on every attempt (here: every keyed mutex reports a removed device) gives
// up after a while, says so once, and the run still ends and lets go of everything.
TEST_F(PlaybackTest, PersistentRetirementFailureGivesUp) {
  const int64_t textures = wt::LiveObjects("texture");
  {
    PlayingSession s(player);
    PlayUntilOnScreen(player, s, false);
    // Without render events the loop fills the free slots with published frames.
    ASSERT_TRUE(playback_test::WaitFor([&] {
      auto [code, session] = FindSession(s.id);
      std::lock_guard<std::mutex> lock(session->bridgeLock);
      for (const SharedFrameSlot& slot : session->bridge->slots)
        if (slot.state.load() == kSlotPublished) return true;
      return false;
    }));
    wt::CaptureStderr();
    wt::FailCall("IDXGIKeyedMutex::AcquireSync", 0, 0x887A0005);
    EXPECT_EQ(player.Exports().Close(s.id), 1);
    const host::PlaybackPoll p = player.WaitForRunEnd(s.id);
    wt::ClearFailures();
    const std::string err = wt::TakeStderr();
    EXPECT_EQ(p.workerFinished, 1u);
    EXPECT_EQ(p.renderFailed, 1u);
    const std::string line =
        "[NativePlaybackV2] Shared frame retirement abandoned: shared key acquire result=0x887A0005\n";
    const size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    if (at != std::string::npos) {
      EXPECT_EQ(err.find(line, at + 1), std::string::npos);
    }
  }
  EXPECT_TRUE(playback_test::WaitFor([&] { return wt::LiveObjects("texture") == textures; }));
}

// An engine texture that does not fit the video stops the render side for the session, and the
// loop then ends the run failed.
TEST_F(PlaybackTest, UnfitTargetFailsTheRenderSide) {
  PlayingSession s(player);
  s.target->Release();
  s.target = player.CreateTarget(kWidth / 2, kHeight);
  uint64_t request = 0;
  ASSERT_EQ(player.Exports().BindTarget(s.id, s.target), 1);
  ASSERT_EQ(player.Exports().Submit(s.id, 1, 0.0, 1, 0.0f, &request), 1);
  ASSERT_TRUE(RenderUntil(player, s.id, [](const host::PlaybackPoll& p) { return p.workerFinished == 1; }));
  const host::PlaybackPoll p = player.Poll(s.id);
  EXPECT_EQ(p.renderFailed, 1u);
  EXPECT_EQ(p.state, 2);
  EXPECT_EQ(p.message, "Ovrix GPU handoff failed");
}

// A file that is cut short or is no video at all ends the run with the failed status and the
// decoder's text; nothing crashes and the run lets go of what it held.
TEST_F(PlaybackTest, DamagedFileEndsTheRunFailed) {
  const std::string garbage =
      (std::filesystem::temp_directory_path() / ("tembrix_garbage_" + std::to_string(getpid()) + ".mp4")).string();
  {
    std::ofstream out(garbage, std::ios::binary);
    for (int i = 0; i < 4096; ++i) out.put((char)(i * 131 + 7));
  }
  const std::string files[] = {MediaFixture("truncated.mp4"), garbage};
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    const std::basic_string<WCHAR> path(file.begin(), file.end());
    uint64_t id = 0;
    ASSERT_EQ(player.OpenSession(path.c_str(), false, &id), 1);
    const host::PlaybackPoll p = player.WaitForRunEnd(id);
    EXPECT_EQ(p.workerFinished, 1u);
    EXPECT_EQ(p.state, 2);
    EXPECT_EQ(p.message, "open async reader: HRESULT=0xC00D36C4");  // unsupported byte stream
    EXPECT_EQ(player.Exports().Close(id), 1);
  }
  std::filesystem::remove(garbage);
}

}  // namespace
