/*
 * Checks what the plug-in's exported calls answer and write for given arguments, session states
 * and held locks. Most tests put sessions straight into the adapter's table and set by hand the
 * fields a run would fill, so no decoding is needed; the others open a clip and wait for its run
 * to end. The answers share one scheme: 1 is done, 0 is busy or not ready, -1 is a bad argument or
 * unknown id, -2 is closing or ended, -3 is failed. State is reached through three locks: the
 * adapter's for the session table, and a status lock and a bridge lock in each session. A test
 * takes one of them either to touch that state or to make an export find it busy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "PlaybackTestSupport.h"

namespace {

using playback_test::CountedTexture;
using playback_test::InsertRunningSession;
using playback_test::PlaybackTest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The rows run in order on the same two sessions, so a row depends on what earlier rows left
// behind. Accepted calls on the video session are numbered 1 to 5 and refused ones use up no
// number. The audio session counts for itself, so its first accepted call is number 1 again.
TEST_F(PlaybackTest, SubmitAndStepFollowTheTokenRules) {
  auto video = InsertRunningSession(false);
  auto audio = InsertRunningSession(true);
  ASSERT_TRUE(video && audio);
  struct Step {
    const char* name;
    std::function<int32_t(uint64_t*)> call;
    int32_t code;
    // A refused row leaves this 0, and the loop then expects the untouched 77 instead.
    uint64_t number;  // checked when the call is accepted
  };
  // The returned call copies its arguments, because submit's own parameters are gone by the time
  // the loop runs the row.
  auto submit = [&](uint64_t id, uint64_t token, double seconds, uint32_t playing, float gain) {
    return [=, this](uint64_t* out) { return x.Submit(id, token, seconds, playing, gain, out); };
  };
  const uint64_t v = video->id, a = audio->id;
  // A token may be repeated only with the same time: 5 at 2.0 passes twice, 5 at 2.5 does not, and
  // 4 is older than 5. Gain 1.0 is the upper limit, and 1.0000001f rounds to the next float above
  // it. The refused rows with token 7 at 3.0 must store nothing, or the later step with token 7 at
  // 4.0 would be refused as the same token with another time.
  const Step steps[] = {
      {"first token", submit(v, 5, 2.0, 1, 0.5f), 1, 1},
      {"same token and time, playing changed", submit(v, 5, 2.0, 0, 0.5f), 1, 2},
      {"same token, other time", submit(v, 5, 2.5, 0, 0.5f), -1, 0},
      {"older token", submit(v, 4, 2.0, 0, 0.5f), -1, 0},
      {"gain 1", submit(v, 6, 3.0, 1, 1.0f), 1, 3},
      {"gain above 1", submit(v, 7, 3.0, 1, 1.0000001f), -1, 0},
      {"gain NaN", submit(v, 7, 3.0, 1, (float)kNaN), -1, 0},
      {"gain negative", submit(v, 7, 3.0, 1, -0.25f), -1, 0},
      {"seconds NaN", submit(v, 7, kNaN, 1, 0.5f), -1, 0},
      {"seconds infinite", submit(v, 7, kInf, 1, 0.5f), -1, 0},
      {"seconds negative", submit(v, 7, -0.5, 1, 0.5f), -1, 0},
      {"token 0", submit(v, 0, 3.0, 1, 0.5f), -1, 0},
      {"playing 2", submit(v, 7, 3.0, 2, 0.5f), -1, 0},
      {"null out", [&](uint64_t*) { return x.Submit(v, 7, 3.0, 1, 0.5f, nullptr); }, -1, 0},
      {"unknown id", submit(999, 7, 3.0, 1, 0.5f), -1, 0},
      {"step", [&](uint64_t* out) { return x.Step(v, 7, 4.0, out); }, 1, 4},
      {"step, same token and time", [&](uint64_t* out) { return x.Step(v, 7, 4.0, out); }, 1, 5},
      {"step, null out", [&](uint64_t*) { return x.Step(v, 8, 4.0, nullptr); }, -1, 0},
      {"step on a session with audio", [&](uint64_t* out) { return x.Step(a, 1, 0.0, out); }, -1, 0},
      {"submit on a session with audio", submit(a, 1, 0.0, 1, 0.08f), 1, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // 77 is a marker: a refused call must leave the caller's number as it was.
    uint64_t number = 77;
    EXPECT_EQ(s.call(&number), s.code);
    EXPECT_EQ(number, s.code == 1 ? s.number : 77u);
  }
  // The last accepted call on the video session was the second step, so the stored request is a
  // paused one with no gain and the step flag set, whatever the submits before it asked for.
  std::lock_guard<std::mutex> lock(video->statusLock);
  EXPECT_EQ(video->request.token, 7u);
  EXPECT_EQ(video->request.seconds, 4.0);
  EXPECT_EQ(video->request.playing, 0);
  EXPECT_EQ(video->request.gain, 0.0f);
  EXPECT_EQ(video->request.step, 1);
  EXPECT_EQ(video->latestRequestNumber.load(), 5u);
}

TEST_F(PlaybackTest, NewTokenClearsTheConfirmation) {
  auto s = InsertRunningSession(false);
  uint64_t n = 0;
  ASSERT_EQ(x.Submit(s->id, 5, 1.0, 1, 0.5f, &n), 1);
  // Stands for a confirmed frame of token 5. Resubmitting token 5 with playing 0 must keep it,
  // while token 6 must reset the token to 0 and both times to NaN, so that an old frame can't
  // count for the new token.
  s->confirmedToken = 5;
  s->confirmedStartSeconds = 0.96;
  s->confirmedEndSeconds = 1.0;
  ASSERT_EQ(x.Submit(s->id, 5, 1.0, 0, 0.5f, &n), 1);  // the same token keeps it
  EXPECT_EQ(s->confirmedToken.load(), 5u);
  ASSERT_EQ(x.Submit(s->id, 6, 1.0, 0, 0.5f, &n), 1);
  EXPECT_EQ(s->confirmedToken.load(), 0u);
  EXPECT_TRUE(std::isnan(s->confirmedStartSeconds));
  EXPECT_TRUE(std::isnan(s->confirmedEndSeconds));
}

// Argument checks come before the session lookup, so they answer -1 even while the adapter lock is
// held; every call that needs the lookup answers 0 (busy) then, and writes nothing.
TEST_F(PlaybackTest, ArgumentChecksComeBeforeTheBusyAdapterLock) {
  auto s = InsertRunningSession(false);
  const uint64_t id = s->id;
  CountedTexture texture;
  unsigned char poll[400] = {};
  // The caller states the block's size in its first four bytes, and Poll reads it before anything
  // else: 399 is refused with -1, while 400 goes on to the session lookup.
  auto withSize = [&](uint32_t size) {
    memcpy(poll, &size, 4);
    return poll;
  };
  double timing[10] = {};
  double metadata[6] = {};
  uint64_t out = 0;
  // The first eleven rows fail on an argument and answer -1; the other ten have good arguments and
  // stop at the held lock with 0. A null duration pointer belongs to the second group, as that
  // argument is optional.
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t code;
  } cases[] = {
      {"open null path", [&] { return x.Open(nullptr, &out); }, -1},
      {"open empty path", [&] { return x.OpenVideo(u"", &out); }, -1},
      {"open null id", [&] { return x.Open(u"a.mp4", nullptr); }, -1},
      {"submit playing 2", [&] { return x.Submit(id, 1, 0, 2, 0, &out); }, -1},
      {"submit null out", [&] { return x.Submit(id, 1, 0, 1, 0, nullptr); }, -1},
      {"step null out", [&] { return x.Step(id, 1, 0, nullptr); }, -1},
      {"bind null texture", [&] { return x.BindTarget(id, nullptr); }, -1},
      {"poll null", [&] { return x.Poll(id, nullptr); }, -1},
      {"poll size 399", [&] { return x.Poll(id, withSize(399)); }, -1},
      {"timing null", [&] { return x.FrameTiming(id, 1, nullptr); }, -1},
      {"metadata null", [&] { return x.Metadata(id, nullptr); }, -1},
      {"open", [&] { return x.Open(u"a.mp4", &out); }, 0},
      {"open video", [&] { return x.OpenVideo(u"a.mp4", &out); }, 0},
      {"close", [&] { return x.Close(id); }, 0},
      {"submit", [&] { return x.Submit(id, 1, 0, 1, 0, &out); }, 0},
      {"step", [&] { return x.Step(id, 1, 0, &out); }, 0},
      {"bind", [&] { return x.BindTarget(id, &texture); }, 0},
      {"poll", [&] { return x.Poll(id, withSize(400)); }, 0},
      {"timing", [&] { return x.FrameTiming(id, 0, timing); }, 0},
      {"metadata", [&] { return x.Metadata(id, metadata); }, 0},
      {"metadata with duration", [&] { return x.MetadataWithVideoDuration(id, metadata, nullptr); }, 0},
  };
  // The calls run on the thread that holds the lock, so an export that waited for it instead of
  // giving up would hang the test.
  std::lock_guard<std::mutex> held(GetPlaybackAdapter().lock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out = 55;
    EXPECT_EQ(c.call(), c.code);
  }
  out = 55;
  EXPECT_EQ(x.Open(u"a.mp4", &out), 0);
  EXPECT_EQ(out, 0u);  // an open writes 0 before it looks for the lock
  // The bind that found the adapter busy must not have taken a reference, and the close that did
  // must not have marked the session.
  EXPECT_EQ(texture.Refs(), 1u);
  EXPECT_EQ(s->closing.load(), 0);
}

TEST_F(PlaybackTest, BusySessionLocksGiveZero) {
  auto s = InsertRunningSession(false);
  const uint64_t id = s->id;
  CountedTexture texture;
  unsigned char poll[400] = {};
  uint32_t size = 400;
  memcpy(poll, &size, 4);
  double timing[10] = {};
  uint64_t out = 0;
  {
    // Poll and FrameTiming need both session locks, so they answer 0 in this block and in the
    // next. Submit needs only the status lock and BindTarget only the bridge lock, so each gets
    // through while the other's lock is held.
    std::lock_guard<std::mutex> held(s->statusLock);
    EXPECT_EQ(x.Submit(id, 1, 0, 1, 0, &out), 0);
    EXPECT_EQ(x.Step(id, 1, 0, &out), 0);
    EXPECT_EQ(x.Poll(id, poll), 0);
    EXPECT_EQ(x.FrameTiming(id, 0, timing), 0);
    EXPECT_EQ(x.BindTarget(id, &texture), 1);  // takes only the bridge lock
  }
  {
    std::lock_guard<std::mutex> held(s->bridgeLock);
    EXPECT_EQ(x.BindTarget(id, &texture), 0);
    EXPECT_EQ(x.Poll(id, poll), 0);
    EXPECT_EQ(x.FrameTiming(id, 0, timing), 0);
    EXPECT_EQ(x.Submit(id, 1, 0, 1, 0, &out), 1);  // takes only the status lock
  }
  // Metadata takes no session lock at all.
  s->metadata = VideoMetadata{12.5, 25, 640, 360, 1, 90};
  // The flag is stored last and with release order, so a reader that sees 1 through an acquire
  // load also sees the complete metadata.
  s->metadataReady.store(1, std::memory_order_release);
  std::lock_guard<std::mutex> a(s->statusLock), b(s->bridgeLock);
  double metadata[6] = {};
  EXPECT_EQ(x.Metadata(id, metadata), 1);
  EXPECT_EQ(metadata[1], 25);
}

// A request is checked in a fixed order: its arguments, then closing (before and after the status
// lock is tried), then the busy lock, then failed. A closing session's status needs no lock.
TEST_F(PlaybackTest, RequestChecksFollowTheSessionState) {
  // The submit column is also what Step must answer, and pollState counts only where poll is 1.
  // The rows with the lock held show the order: a closing session still answers -2, but a failed
  // one answers 0, since its failure is looked at only once the lock is taken.
  const struct Case {
    const char* name;
    bool closing;
    bool failed;
    bool lockHeld;
    uint64_t token;
    int32_t submit;
    int32_t poll;
    int32_t pollState;
  } cases[] = {
      {"closing, token 0", true, false, false, 0, -1, 1, 3},
      {"closing, lock held", true, false, true, 9, -2, 1, 3},
      {"closing and failed", true, true, false, 9, -2, 1, 3},
      {"failed, token 0", false, true, false, 0, -1, 1, 2},
      {"failed, lock held", false, true, true, 9, 0, 0, 0},
      {"failed", false, true, false, 9, -3, 1, 2},
      {"lock held, token 0", false, false, true, 0, -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = InsertRunningSession(false);
    ASSERT_TRUE(s);
    uint64_t n = 0;
    // Gives the session request number 1 with token 3. The rows then use token 9, which is newer,
    // so the token rule can't be the reason for a refusal, or token 0, which fails as an argument.
    ASSERT_EQ(x.Submit(s->id, 3, 1.0, 1, 0.5f, &n), 1);
    if (c.failed) {
      ASSERT_TRUE(PublishSessionError(*s, "failed"));
    }
    if (c.closing) s->closing = 1;
    // Locked only in the rows that ask for it, and released again before the request is read
    // below.
    std::unique_lock<std::mutex> held(s->statusLock, std::defer_lock);
    if (c.lockHeld) held.lock();
    n = 77;
    EXPECT_EQ(x.Submit(s->id, c.token, 2.0, 1, 0.5f, &n), c.submit);
    EXPECT_EQ(x.Step(s->id, c.token, 2.0, &n), c.submit);
    EXPECT_EQ(n, 77u);
    host::PlaybackPoll p = player.Poll(s->id);
    EXPECT_EQ(p.code, c.poll);
    if (p.code == 1) {
      EXPECT_EQ(p.state, c.pollState);
    }
    if (held.owns_lock()) held.unlock();
    EXPECT_EQ(s->request.number, 1u);  // nothing was accepted
    std::lock_guard<std::mutex> lock(GetPlaybackAdapter().lock);
    for (auto& slot : GetPlaybackAdapter().sessions)
      if (slot == s) slot.reset();
  }
}

TEST_F(PlaybackTest, PollShowsTheStatusOfTheCurrentRequest) {
  auto s = InsertRunningSession(false);
  const uint64_t id = s->id;
  // Before any request the block has request id 0 and NaN frame times, and workerFinished stays 0
  // because the ticket of an inserted session is not finished.
  host::PlaybackPoll p = player.Poll(id);
  ASSERT_EQ(p.code, 1);
  EXPECT_EQ(p.state, 0);
  EXPECT_EQ(p.requestId, 0u);
  EXPECT_TRUE(std::isnan(p.frameStartSeconds));
  EXPECT_EQ(p.workerFinished, 0u);

  uint64_t n = 0;
  ASSERT_EQ(x.Submit(id, 5, 2.0, 1, 0.5f, &n), 1);
  p = player.Poll(id);
  EXPECT_EQ(p.state, 0);  // no status of its own yet: the default block names the request
  EXPECT_EQ(p.requestId, 1u);
  EXPECT_EQ(p.token, 5u);
  {
    // Poll shows a stored status only while its requestId is the number of the current request.
    // Here both are 1, so the state, frame time and message come through; the next submit makes
    // the current number 2 and hides them.
    std::lock_guard<std::mutex> lock(s->statusLock);
    s->status.state = kSessionReady;
    s->status.requestId = 1;
    s->status.token = 5;
    s->status.frameStartSeconds = 1.96;
    SetStatusMessage(s->status, "Video continuing without audio: no device");
  }
  p = player.Poll(id);
  EXPECT_EQ(p.state, 1);
  EXPECT_EQ(p.frameStartSeconds, 1.96);
  EXPECT_EQ(p.message, "Video continuing without audio: no device");

  ASSERT_EQ(x.Submit(id, 5, 2.0, 0, 0.5f, &n), 1);  // the stored status is for request 1 now
  p = player.Poll(id);
  EXPECT_EQ(p.state, 0);
  EXPECT_EQ(p.requestId, 2u);
  EXPECT_EQ(p.message, "");

  {
    std::lock_guard<std::mutex> lock(s->bridgeLock);
    s->presentedToken = 5;
    s->presentedSerial = 3;
    s->lastConfirmedToken = 5;
  }
  s->renderFailed = 1;
  unsigned char block[400];
  // Filled with 0xAB so that a byte Poll fails to write shows up as not zero. The size has to be
  // put back afterwards, since Poll checks it first.
  memset(block, 0xAB, sizeof block);
  uint32_t size = 400;
  memcpy(block, &size, 4);
  ASSERT_EQ(x.Poll(id, block), 1);
  uint64_t confirmed, presented, serial;
  uint32_t renderFailed;
  // Read at fixed offsets rather than through a struct, because callers depend on this layout. The
  // last field, at 396, ends exactly at byte 400.
  memcpy(&confirmed, block + 352, 8);
  memcpy(&presented, block + 360, 8);
  memcpy(&serial, block + 368, 8);
  memcpy(&renderFailed, block + 396, 4);
  EXPECT_EQ(confirmed, 5u);
  EXPECT_EQ(presented, 5u);
  EXPECT_EQ(serial, 3u);
  EXPECT_EQ(renderFailed, 1u);
  // Byte 96 + 255 = 351 is the last one before the confirmed token at 352.
  EXPECT_EQ(block[96 + 255], 0);  // cleared before filling
  EXPECT_EQ(block[200], 0);
}

TEST_F(PlaybackTest, FailedThenClosedSessions) {
  auto s = InsertRunningSession(false);
  const uint64_t id = s->id;
  uint64_t n = 0;
  ASSERT_EQ(x.Submit(id, 3, 1.0, 1, 0.5f, &n), 1);
  ASSERT_TRUE(PublishSessionError(*s, "decoded callback: HRESULT=0x80004005"));
  // Token and time are the same as in the accepted request, so only the failure can refuse this.
  EXPECT_EQ(x.Submit(id, 3, 1.0, 0, 0.5f, &n), -3);
  host::PlaybackPoll p = player.Poll(id);
  EXPECT_EQ(p.state, 2);
  EXPECT_EQ(p.requestId, 1u);
  EXPECT_EQ(p.message, "decoded callback: HRESULT=0x80004005");

  // From here the session is both failed and closing. Submit moves from -3 to -2, and Poll drops
  // the failure's request id and message for an empty block with state 3.
  EXPECT_EQ(x.Close(id), 1);
  EXPECT_EQ(x.Submit(id, 3, 1.0, 0, 0.5f, &n), -2);
  p = player.Poll(id);  // closing wins over failed
  EXPECT_EQ(p.state, 3);
  EXPECT_EQ(p.requestId, 0u);
  EXPECT_TRUE(std::isnan(p.frameStartSeconds) && std::isnan(p.frameEndSeconds));
  EXPECT_EQ(p.message, "");
  EXPECT_EQ(x.Close(id), 1);  // still in its slot, still found
  EXPECT_EQ(x.Close(12345), -1);
}

// CloseAll only moves the adapter's generation on. A lookup compares that with the session's own
// generation and marks an older session closing before the call goes on, so the submit that finds
// it already answers -2. A session inserted after CloseAll has the new generation and works as
// usual.
TEST_F(PlaybackTest, CloseAllMarksOlderSessionsAtTheirNextLookup) {
  auto older = InsertRunningSession(false);
  x.CloseAll();
  EXPECT_EQ(older->closing.load(), 0);  // nothing is touched until the session is looked up
  auto newer = InsertRunningSession(false);
  uint64_t n = 0;
  EXPECT_EQ(x.Submit(older->id, 1, 0.0, 1, 0.5f, &n), -2);
  EXPECT_EQ(older->closing.load(), 1);
  EXPECT_EQ(x.Submit(newer->id, 1, 0.0, 1, 0.5f, &n), 1);
  EXPECT_EQ(player.Poll(older->id).state, 3);
}

TEST_F(PlaybackTest, BindTargetHoldsOneTexture) {
  auto s = InsertRunningSession(false);
  CountedTexture first, second;
  // A texture starts with the test's own reference, so a count of 2 means the session holds
  // exactly one.
  EXPECT_EQ(x.BindTarget(s->id, &first), 1);
  EXPECT_EQ(x.BindTarget(s->id, &first), 1);
  EXPECT_EQ(first.Refs(), 2u);  // one reference, however often it is bound
  // A session keeps the texture it was first given. Refusing another must not take a reference on
  // it.
  EXPECT_EQ(x.BindTarget(s->id, &second), -1);
  EXPECT_EQ(second.Refs(), 1u);
  EXPECT_EQ(x.BindTarget(999, &second), -1);
  EXPECT_EQ(x.Close(s->id), 1);
  EXPECT_EQ(x.BindTarget(s->id, &first), -2);

  // An ended run alone is enough for -2, though this session was never closed.
  auto ended = InsertRunningSession(false);
  ended->runEnded = 1;
  EXPECT_EQ(x.BindTarget(ended->id, &second), -2);

  // The session's last reference lets go of the texture.
  {
    // The table slot and the local pointer both own the session. Clearing the slot is not enough;
    // the texture is released when the local pointer goes too.
    std::lock_guard<std::mutex> lock(GetPlaybackAdapter().lock);
    for (auto& slot : GetPlaybackAdapter().sessions)
      if (slot == s) slot.reset();
  }
  s.reset();
  EXPECT_EQ(first.Refs(), 1u);
}

TEST_F(PlaybackTest, FrameTimingWaitsForAllThreeTokens) {
  auto s = InsertRunningSession(false);
  uint64_t n = 0;
  ASSERT_EQ(x.Submit(s->id, 5, 2.0, 1, 0.5f, &n), 1);
  double timing[10];
  // -7 marks every entry, so a call that answers 0 can be shown to have written none of them.
  for (double& t : timing) t = -7;
  auto untouched = [&] {
    for (double t : timing)
      if (t != -7) return false;
    return true;
  };
  // Submitting token 5 is not enough, and neither is a copy issued for it; the call answers 1 only
  // when presentedToken is 5 as well. Asking for token 4 still gives 0 then.
  EXPECT_EQ(x.FrameTiming(s->id, 5, timing), 0);  // nothing issued or presented yet
  EXPECT_TRUE(untouched());
  {
    std::lock_guard<std::mutex> lock(s->bridgeLock);
    s->issuedToken = 5;
    s->issuedStartSeconds = 1.96;
    s->issuedEndSeconds = 2.0;
    s->copyIssuedQpcSeconds = 100.5;
  }
  EXPECT_EQ(x.FrameTiming(s->id, 5, timing), 0);
  EXPECT_TRUE(untouched());
  {
    // The presented frame (1.92 to 1.96) differs from the issued one (1.96 to 2.0), so the checks
    // below would notice if entries 3 to 5 and 6 to 8 were swapped.
    std::lock_guard<std::mutex> lock(s->bridgeLock);
    s->presentedToken = 5;
    s->presentedStartSeconds = 1.92;
    s->presentedEndSeconds = 1.96;
    s->copyCompletedQpcSeconds = 100.75;
  }
  EXPECT_EQ(x.FrameTiming(s->id, 4, timing), 0);
  ASSERT_EQ(x.FrameTiming(s->id, 5, timing), 1);
  EXPECT_TRUE(std::isnan(timing[0]) && std::isnan(timing[1]));  // no frame in the status yet
  EXPECT_EQ(timing[3], 1.96);
  EXPECT_EQ(timing[4], 2.0);
  EXPECT_EQ(timing[5], 100.5);
  EXPECT_EQ(timing[6], 1.92);
  EXPECT_EQ(timing[7], 1.96);
  EXPECT_EQ(timing[8], 100.75);
  EXPECT_GT(timing[9], 0.0);
}

TEST_F(PlaybackTest, MetadataOnceReady) {
  auto video = InsertRunningSession(false);
  auto audio = InsertRunningSession(true);
  double metadata[6] = {};
  // -1 shows that a call made before the metadata is ready leaves the duration alone.
  double duration = -1;
  EXPECT_EQ(x.Metadata(video->id, metadata), 0);
  EXPECT_EQ(x.MetadataWithVideoDuration(video->id, metadata, &duration), 0);
  EXPECT_EQ(duration, -1);
  video->metadata = VideoMetadata{10.0, 30, 1920, 1080, 0, 0};
  // Differs from the 10.0 in the metadata, so the two durations can't be mistaken for each other.
  video->videoTrackDuration = 9.92;
  video->metadataReady.store(1, std::memory_order_release);
  audio->metadata = VideoMetadata{3.0, 25, 320, 240, 1, 180};
  audio->metadataReady.store(1, std::memory_order_release);
  ASSERT_EQ(x.MetadataWithVideoDuration(video->id, metadata, &duration), 1);
  EXPECT_EQ(metadata[0], 10.0);
  EXPECT_EQ(metadata[3], 1080);
  EXPECT_EQ(duration, 9.92);
  // The duration still holds 9.92 from the call before, so reading 0.0 proves that the call writes
  // it.
  ASSERT_EQ(x.MetadataWithVideoDuration(audio->id, metadata, &duration), 1);
  EXPECT_EQ(duration, 0.0);  // sessions with audio never set it
  EXPECT_EQ(metadata[5], 180);
  ASSERT_EQ(x.MetadataWithVideoDuration(audio->id, metadata, nullptr), 1);
  EXPECT_EQ(x.Metadata(4242, metadata), -1);
}

TEST_F(PlaybackTest, TableReusesSlotsButNeverIds) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 8; ++i) {
    uint64_t id = 0;
    ASSERT_EQ(player.OpenSession(u"clip.mp4", false, &id), 1);
    if (!ids.empty()) {
      EXPECT_GT(id, ids.back());
    }
    ids.push_back(id);
  }
  // Every run must have returned first, so that the full table below is due to unclosed sessions
  // and not to runs still going.
  for (uint64_t id : ids) ASSERT_EQ(player.WaitForRunEnd(id).workerFinished, 1u);
  uint64_t ninth = 99;
  EXPECT_EQ(x.Open(u"clip.mp4", &ninth), 0);  // failed sessions keep their slots until closed
  EXPECT_EQ(ninth, 0u);

  // Closing the third session, whose run has finished, makes slot 2 the only free one. The next
  // open must land there with a higher id, and the old id must then be unknown, so a caller that
  // kept it can't reach the new session.
  ASSERT_EQ(x.Close(ids[2]), 1);
  uint64_t reused = 0;
  ASSERT_EQ(player.OpenSession(u"clip.mp4", true, &reused), 1);
  EXPECT_GT(reused, ids.back());
  {
    std::lock_guard<std::mutex> lock(GetPlaybackAdapter().lock);
    EXPECT_EQ(GetPlaybackAdapter().sessions[2]->id, reused);
  }
  EXPECT_EQ(x.Close(ids[2]), -1);
  EXPECT_EQ(player.Poll(ids[2]).code, -1);
  EXPECT_EQ(x.Open(u"clip.mp4", &ninth), 0);
}

// Every slot holds a closing session whose run is still going: none is free, so the open answers 0.
TEST_F(PlaybackTest, ClosingSessionKeepsItsSlotUntilItsRunFinishes) {
  std::vector<std::shared_ptr<Session>> running;
  for (int i = 0; i < 8; ++i) running.push_back(InsertRunningSession(false));
  for (auto& s : running) EXPECT_EQ(x.Close(s->id), 1);
  uint64_t id = 0;
  EXPECT_EQ(x.OpenVideo(u"clip.mp4", &id), 0);
  // A slot is free once its session is closing and its run has finished. All eight are closing, so
  // finishing the sixth frees slot 5 and no other.
  running[5]->ticket->finished = 1;
  EXPECT_EQ(player.OpenSession(u"clip.mp4", false, &id), 1);
  // Taken only after the open, which would answer 0 if it found this lock held.
  std::lock_guard<std::mutex> lock(GetPlaybackAdapter().lock);
  EXPECT_EQ(GetPlaybackAdapter().sessions[5]->id, id);
}

// An open marks every session of an older generation closing as it scans the table, so after
// TXV2CloseAll the slots of sessions whose runs have returned are free again without a lookup.
TEST_F(PlaybackTest, OpenAfterCloseAllFreesSlotsOfFinishedOlderSessions) {
  std::vector<std::shared_ptr<Session>> finished;
  for (int i = 0; i < 8; ++i) {
    finished.push_back(InsertRunningSession(false));
    finished.back()->ticket->finished = 1;  // its run returned, but nobody closed it
  }
  // Finished runs alone free nothing, as none of these sessions is closing yet.
  uint64_t id = 0;
  EXPECT_EQ(x.OpenVideo(u"clip.mp4", &id), 0);
  x.CloseAll();
  for (auto& s : finished) EXPECT_EQ(s->closing.load(), 0);
  ASSERT_EQ(player.OpenSession(u"clip.mp4", false, &id), 1);
  for (auto& s : finished) EXPECT_EQ(s->closing.load(), 1);
  std::lock_guard<std::mutex> lock(GetPlaybackAdapter().lock);
  // All eight slots became free in that one scan, and the new session takes the first. It carries
  // the current generation, so the earlier CloseAll does not touch it.
  EXPECT_EQ(GetPlaybackAdapter().sessions[0]->id, id);
  EXPECT_EQ(GetPlaybackAdapter().sessions[0]->generation, GetPlaybackAdapter().generation.load());
}

}  // namespace

namespace {

// With every worker busy the open answers 0, and the id it drew is used up: ids are never reused.
TEST_F(PlaybackTest, SaturatedPoolRefusesOpensAndUsesUpTheId) {
  PlaybackOwner& pool = GetPlaybackAdapter().owner;
  std::mutex gateLock;
  std::condition_variable gateOpened;
  bool open = false;
  // Keeps a worker busy until the gate opens. The wait tests the flag, so a worker that gets here
  // after the notify goes straight through instead of sleeping for good.
  auto block = [&](PlaybackOwner::Ticket&) {
    std::unique_lock<std::mutex> g(gateLock);
    gateOpened.wait(g, [&] { return open; });
  };
  // Opens the gate on every way out, including the early return of a failed ASSERT, which would
  // otherwise leave the workers blocked. It is declared after the mutex, condition variable and
  // flag, so it is destroyed while they still exist. Running it twice does no harm.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{[&] {
    std::lock_guard<std::mutex> g(gateLock);
    open = true;
    gateOpened.notify_all();
  }};
  std::vector<std::shared_ptr<PlaybackOwner::Ticket>> tickets;
  for (size_t i = 0; i < PlaybackOwner::kSlotCount; ++i) {
    std::shared_ptr<PlaybackOwner::Ticket> t;
    // SubmitTicket gives null while no worker is free, so it is tried again until it returns a
    // ticket. One blocked job for each of the kSlotCount workers fills the pool.
    ASSERT_TRUE(playback_test::WaitFor([&] { return (t = pool.SubmitTicket(block)) != nullptr; }));
    tickets.push_back(t);
  }
  // The id the next open will draw. The refused open moves the counter to next + 1 without handing
  // that id out, so the open that succeeds at the end must get one above next.
  const uint64_t next = GetPlaybackAdapter().nextSessionId;
  uint64_t id = 99;
  EXPECT_EQ(x.OpenVideo(u"clip.mp4", &id), 0);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(GetPlaybackAdapter().nextSessionId, next + 1);
  {
    std::lock_guard<std::mutex> lock(GetPlaybackAdapter().lock);
    for (const auto& slot : GetPlaybackAdapter().sessions) EXPECT_EQ(slot, nullptr);  // the new session is dropped
  }
  release.f();
  // The workers must have let go of their jobs before the last open, which needs a free one.
  for (auto& t : tickets) ASSERT_TRUE(playback_test::WaitFor([&] { return t->finished.load() == 1; }));
  ASSERT_EQ(player.OpenSession(u"clip.mp4", false, &id), 1);
  EXPECT_GT(id, next);
}

}  // namespace
