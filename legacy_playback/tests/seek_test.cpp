/*
 * Drives a player through its C entry points, mostly by seeking in fixture clips. The shared seek
 * helper starts a request, polls until the state is no longer 1, and hands back the final state,
 * which the tests then compare with the expected frame interval, the error text or the engine's
 * clock. The reference frame times come from ffprobe, so they don't depend on the player's own
 * reading of the file. Scan limits are set without a handle, so they outlast a player and are put
 * back after each test.
 */
#include <cmath>
#include <cstdio>
#include <vector>

#include "LegacyTestSupport.h"
#include "Player.h"
#include "SeekWorker.h"

using namespace legacy_test;

namespace {

struct FrameTime {
  double start, duration;
};

// The video packets' container times (no edit list applied, as the platform's source gives them),
// read with ffprobe.
std::vector<FrameTime> ContainerFrames(const std::string& name) {
  std::string cmd = "ffprobe -v error -ignore_editlist 1 -select_streams v -show_entries packet=pts_time,duration_time "
                    "-of csv=p=0 '" + FixturePath(name) + "'";
  std::vector<FrameTime> frames;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty list reaches the caller, whose size assertion then stops the test.
  if (!p) return frames;
  FrameTime f;
  while (fscanf(p, "%lf,%lf", &f.start, &f.duration) == 2) frames.push_back(f);
  pclose(p);
  return frames;
}

class SeekTest : public LegacyTest {
 protected:
  void TearDown() override {
    legacy::SetSeekScanLimits(legacy::ScanLimits{});
    LegacyTest::TearDown();
  }
  // Returns 0 for a frame found and -1 for a failure; a timeout is recorded as a test failure and
  // may still return 1.
  int Seek(void* h, double target) {
    TXPlaybackSeek(h, target);
    // No check of the in-progress state here: a near target's worker and the engine's seek can both
    // be done before the next call.
    EXPECT_TRUE(WaitFor([&] { return TXPlaybackSeeking(h) != 1; }));
    return TXPlaybackSeeking(h);
  }
};

TEST_F(SeekTest, LandsOnTheFrameHoldingTheTarget) {
  const std::vector<FrameTime> frames = ContainerFrames("bframes.mp4");
  ASSERT_GT(frames.size(), 10u);
  const FrameTime last = frames.back();
  void* h = OpenReady("bframes.mp4");
  double start = 0, end = 0;
  // Before the first seek there is no interval: the state is -1 and both ends are NaN.
  EXPECT_EQ(TXPlaybackExpected(h, &start, &end), -1);
  EXPECT_TRUE(std::isnan(start) && std::isnan(end));
  // The last frame's container time lies past the file's duration, where the engine's clock stops:
  // its engine time is not checked.
  struct Case {
    double target;
    bool engineTime;
  } cases[] = {{0.5, true}, {0.48, true}, {0.1 + 1e-9, true}, {last.start + last.duration * 0.5, false}, {0.3, true}};
  for (const auto& [target, engineTime] : cases) {
    SCOPED_TRACE(target);
    const FrameTime* want = nullptr;
    for (const FrameTime& f : frames) {
      // Packets need not come in presentation order, so the whole list is scanned for the latest
      // start not after the target.
      if (f.start <= target + 1e-8 && (!want || f.start > want->start)) want = &f;
    }
    ASSERT_NE(want, nullptr);
    ASSERT_EQ(Seek(h, target), 0);
    ASSERT_EQ(TXPlaybackExpected(h, &start, &end), 1);
    // ffprobe prints six decimals, so a tighter tolerance would fail on rounding alone.
    EXPECT_NEAR(start, want->start, 1e-6);
    EXPECT_NEAR(end, want->start + want->duration, 1e-6);
    // For a frame from 0.48 to 0.52 the clock must read 0.50.
    if (engineTime) EXPECT_NEAR(TXPlaybackTime(h), (start + end) / 2, 1e-9);  // paused in the frame
  }
}

TEST_F(SeekTest, TargetsWithoutAFrameFail) {
  void* h = OpenReady("bframes.mp4");
  for (double target : {0.01, 5.0}) {  // before the first container time, past the end
    SCOPED_TRACE(target);
    EXPECT_EQ(Seek(h, target), -1);
    uint32_t w, hgt;
    double seconds;
    EXPECT_EQ(TXPlaybackFrame(h, nullptr, &w, &hgt, &seconds), 0);
  }
  EXPECT_STREQ(TXPlaybackError(h), "Windows decoder or GPU operation failed");
  // An earlier failure must not stick to the handle.
  EXPECT_EQ(Seek(h, 0.5), 0);
}

TEST_F(SeekTest, PassLimitsCountAsNotFound) {
  void* h = OpenReady("bframes.mp4");
  legacy::ScanLimits limits[2];
  // One limit is tightened per pass, the other keeping its default.
  limits[0].reads = 1;
  limits[1].time = std::chrono::steady_clock::duration::zero();
  for (const legacy::ScanLimits& l : limits) {
    legacy::SetSeekScanLimits(l);
    EXPECT_EQ(Seek(h, 0.5), -1);
  }
}

TEST_F(SeekTest, HdrFilesAreRefused) {
  void* h = OpenReady("hevc10_pq.mp4");
  EXPECT_EQ(Seek(h, 0.2), -1);
  EXPECT_STREQ(TXPlaybackError(h), "HDR Windows clips retain Ovrix playback until native tone mapping is validated");
}

TEST_F(SeekTest, OnlyTheNewestRequestStoresItsResult) {
  void* h = OpenReady("bframes.mp4");
  TXPlaybackSeek(h, 0.9);
  TXPlaybackSeek(h, 0.3);
  ASSERT_TRUE(WaitFor([&] { return TXPlaybackSeeking(h) != 1; }));
  // An interval kept from the 0.9 request would not hold 0.3 and would fail below.
  double start = 0, end = 0;
  ASSERT_EQ(TXPlaybackExpected(h, &start, &end), 1);
  EXPECT_LE(start, 0.3);
  EXPECT_GT(end, 0.3);
}

TEST_F(SeekTest, SynchronizeFollowsTheHostClock) {
  void* h = OpenReady("bframes.mp4");
  IMFMediaEngine* engine = legacy::FromHandle(h)->engine.Get();
  struct Case {
    // With the engine at 0.4, a drift of 0.25 puts the host at 0.65 and needs a jump at normal
    // rate; 0.05 only changes the rate. Zero drift takes the slower rate.
    double drift, rate;
    bool reset;
  } cases[] = {{0.25, 1.0, true}, {-0.25, 1.0, true}, {0.05, 1.03, false}, {-0.05, 0.97, false}, {0.0, 0.97, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drift);
    engine->Pause();
    engine->SetPlaybackRate(1.0);
    engine->SetCurrentTime(0.4);
    TXPlaybackSynchronize(h, 0.4 + c.drift);
    EXPECT_FALSE(engine->IsPaused());
    EXPECT_EQ(engine->GetPlaybackRate(), c.rate);
    // The engine is already playing, so its clock may have moved past the target.
    if (c.reset) EXPECT_GE(engine->GetCurrentTime(), 0.4 + c.drift);
  }
}

TEST_F(SeekTest, ClosingDuringASeekEndsTheWorker) {
  void* h = OpenReady("bframes.mp4");
  // A weak pointer, since a shared one would itself keep the player alive.
  std::weak_ptr<legacy::Player> player = legacy::FromHandle(h);
  TXPlaybackSeek(h, 0.5);
  Close(h);
  EXPECT_TRUE(WaitFor([&] { return player.expired(); }));
}

}  // namespace
