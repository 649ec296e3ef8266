/*
 * Pins the byte layout of three exported records at compile time and checks two error helpers at
 * run time. A field that moves in PollStatus, FrameTimingInfo or VideoMetadata stops the build
 * before a reader can pick up wrong bytes. The run-time tests cover how CheckHresult turns a
 * failing HRESULT into exception text, and how PublishSessionError writes a failure into the
 * session's status block or declines to.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "Session.h"

namespace {

// The records cross the export boundary byte for byte; the scripts read them at these offsets.
static_assert(sizeof(PollStatus) == 400);
static_assert(offsetof(PollStatus, size) == 0 && offsetof(PollStatus, state) == 4);
static_assert(offsetof(PollStatus, requestId) == 8 && offsetof(PollStatus, token) == 16);
static_assert(offsetof(PollStatus, clockGeneration) == 24 && offsetof(PollStatus, frameStartSeconds) == 32);
static_assert(offsetof(PollStatus, frameEndSeconds) == 40 && offsetof(PollStatus, clockSeconds) == 48);
static_assert(offsetof(PollStatus, clockQpcSeconds) == 56 && offsetof(PollStatus, statusQpcSeconds) == 64);
static_assert(offsetof(PollStatus, gain) == 72 && offsetof(PollStatus, clockRunning) == 76);
static_assert(offsetof(PollStatus, clockSettled) == 80 && offsetof(PollStatus, videoWidth) == 84);
static_assert(offsetof(PollStatus, videoHeight) == 88 && offsetof(PollStatus, audioUnderruns) == 92);
// The message takes bytes 96 to 351, which is 256 with its terminator; the session test below
// relies on that size when it expects 255 characters.
static_assert(offsetof(PollStatus, message) == 96 && offsetof(PollStatus, confirmedToken) == 352);
static_assert(offsetof(PollStatus, presentedToken) == 360 && offsetof(PollStatus, presentedSerial) == 368);
static_assert(offsetof(PollStatus, presentedStartSeconds) == 376 && offsetof(PollStatus, presentedEndSeconds) == 384);
// The last field starts at 396 and the record ends at 400, so a field added at the end also trips
// the size check.
static_assert(offsetof(PollStatus, workerFinished) == 392 && offsetof(PollStatus, renderFailed) == 396);

// Ten eight-byte slots without gaps: the last starts at 72 and ends at 80.
static_assert(sizeof(FrameTimingInfo) == 80);
static_assert(offsetof(FrameTimingInfo, frameStartSeconds) == 0 && offsetof(FrameTimingInfo, frameEndSeconds) == 8);
static_assert(offsetof(FrameTimingInfo, statusQpcSeconds) == 16 && offsetof(FrameTimingInfo, copiedStartSeconds) == 24);
static_assert(offsetof(FrameTimingInfo, copiedEndSeconds) == 32 && offsetof(FrameTimingInfo, copyIssuedQpcSeconds) == 40);
static_assert(offsetof(FrameTimingInfo, presentedStartSeconds) == 48);
static_assert(offsetof(FrameTimingInfo, presentedEndSeconds) == 56);
static_assert(offsetof(FrameTimingInfo, copyCompletedQpcSeconds) == 64 && offsetof(FrameTimingInfo, nowQpcSeconds) == 72);

// Six eight-byte slots, so width at 16 is followed by height at 24, not at 20.
static_assert(sizeof(VideoMetadata) == 48);
static_assert(offsetof(VideoMetadata, durationSeconds) == 0 && offsetof(VideoMetadata, frameRate) == 8);
static_assert(offsetof(VideoMetadata, width) == 16 && offsetof(VideoMetadata, height) == 24);
static_assert(offsetof(VideoMetadata, audioStreamCount) == 32 && offsetof(VideoMetadata, rotationDegrees) == 40);

TEST(CheckHresult, FailuresThrowTheStepAndTheFullBitPattern) {
  struct Case {
    HRESULT hr;
    const char* words;
    const char* text;  // null: no throw
  } cases[] = {
      {S_OK, "adapter MFStartup", nullptr},
      {S_FALSE, "controlled playback COM", nullptr},
      {E_FAIL, "adapter MFStartup", "adapter MFStartup: HRESULT=0x80004005"},
      {DXGI_ERROR_DEVICE_REMOVED, "GPU completion", "GPU completion: HRESULT=0x887A0005"},
      {E_UNEXPECTED, "Ovrix adapter", "Ovrix adapter: HRESULT=0x8000FFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    if (!c.text) {
      // S_FALSE is a success code, so only failing values may throw, not everything that differs
      // from S_OK.
      EXPECT_NO_THROW(CheckHresult(c.hr, c.words));
      continue;
    }
    try {
      CheckHresult(c.hr, c.words);
      // Records a failure without throwing, so the handler below cannot swallow it.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // The text is formatted into 256 bytes, so very long words are cut rather than overflowing.
  std::string longWords(400, 'w');
  try {
    CheckHresult(E_FAIL, longWords.c_str());
  } catch (const std::runtime_error& e) {
    // 255 characters and the terminator fill the buffer; with 400 letters in front, the HRESULT
    // part is cut off entirely.
    EXPECT_EQ(std::string(e.what()).size(), 255u);
  }
}

TEST(PublishSessionError, StoresTheFailureForTheCurrentRequest) {
  Session session;
  session.request.number = 4;
  session.request.token = 9;
  // A gain other than the default shows below that the whole block is replaced, not just the error
  // fields.
  session.status.gain = 0.5f;
  std::string longText(300, 'x');
  ASSERT_TRUE(PublishSessionError(session, longText.c_str()));
  EXPECT_EQ(session.failed, 1);
  EXPECT_EQ(session.status.state, kSessionFailed);
  // The ids come from session.request, so the failure is tied to the request that was current when
  // it was published.
  EXPECT_EQ(session.status.requestId, 4u);
  EXPECT_EQ(session.status.token, 9u);
  EXPECT_EQ(session.status.gain, 0.0f);  // the rest is the default block
  EXPECT_TRUE(std::isnan(session.status.frameStartSeconds));
  EXPECT_EQ(std::string(session.status.message), std::string(255, 'x'));

  {
    // With the status lock held, publishing must give up at once and return false; waiting for the
    // lock would hang the test here.
    std::lock_guard<std::mutex> held(session.statusLock);
    EXPECT_FALSE(PublishSessionError(session, "busy"));
  }
  session.closing = 1;
  EXPECT_FALSE(PublishSessionError(session, "closing"));
  // Still the first text, so neither the busy nor the closing attempt wrote anything.
  EXPECT_EQ(std::string(session.status.message), std::string(255, 'x'));
}

}  // namespace
