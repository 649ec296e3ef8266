#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "PlaybackTestSupport.h"

namespace {

using playback_test::CountedTexture;
using playback_test::PlaybackTest;

struct RunCase {
  const char* name;
  bool revoke;
  bool oldGeneration;
  bool publishes;
};

// A run whose session may not play (closing, revoked device) publishes nothing; otherwise a file
// that cannot be opened ends it with the failed status. Either way it ends the run and lets go of
// the texture and the device.
TEST_F(PlaybackTest, RunEndsAndReleasesWhatTheSessionHolds) {
  const RunCase cases[] = {
      {"current epoch", false, false, true},
      {"revoked epoch", true, false, false},
      {"older generation", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<Session>();
    session->epoch = std::make_shared<GraphicsEpoch>(player.Device());
    session->generation = GetPlaybackAdapter().generation.load() - (c.oldGeneration ? 1 : 0);
    session->request.number = 2;
    session->request.token = 7;
    if (c.revoke) session->epoch->revoked = 1;
    std::weak_ptr<GraphicsEpoch> epoch = session->epoch;
    CountedTexture texture;
    texture.AddRef();
    session->target = &texture;

    PlaybackOwner::Ticket ticket;
    RunSession(u"clip.mp4", session, ticket);

    EXPECT_EQ(session->runEnded.load(), 1);
    EXPECT_EQ(texture.Refs(), 1u);
    EXPECT_EQ(session->target, nullptr);
    EXPECT_TRUE(epoch.expired());
    EXPECT_EQ(session->failed, c.publishes ? 1 : 0);
    if (c.publishes) {
      EXPECT_EQ(session->status.state, kSessionFailed);
      EXPECT_EQ(session->status.requestId, 2u);
      EXPECT_EQ(session->status.token, 7u);
      EXPECT_STREQ(session->status.message, "open async reader: HRESULT=0x80070002");
    } else {
      EXPECT_EQ(session->status.state, kSessionPending);
      EXPECT_STREQ(session->status.message, "");
    }
    EXPECT_EQ(session->closing.load(), c.oldGeneration ? 1 : 0);
  }
}

TEST_F(PlaybackTest, OpenedSessionRunsOnTheWorkerAndReportsTheFailure) {
  uint64_t id = 0;
  ASSERT_EQ(player.OpenSession(u"clip.mp4", false, &id), 1);
  host::PlaybackPoll p = player.WaitForRunEnd(id);
  ASSERT_EQ(p.code, 1);
  EXPECT_EQ(p.workerFinished, 1u);
  EXPECT_EQ(p.state, kSessionFailed);
  EXPECT_EQ(p.message, "open async reader: HRESULT=0x80070002");
  uint64_t number = 0;
  EXPECT_EQ(x.Step(id, 1, 0.0, &number), -3);  // a failed session refuses requests
  CountedTexture texture;
  EXPECT_EQ(x.BindTarget(id, &texture), -2);  // the run has ended
  EXPECT_EQ(texture.Refs(), 1u);
}

}  // namespace
