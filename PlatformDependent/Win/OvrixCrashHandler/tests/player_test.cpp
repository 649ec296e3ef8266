// The handler as a real second process, started by the fake player with a pipe on its input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/FakePlayer.h"

namespace {

using host::MessageStep;
using host::RunFakePlayer;

// Exit statuses arrive modulo 256.
int Status(int code) { return code & 0xFF; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
  return n;
}

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing of the later stages may leave the test's folders.
    setenv("TMP", ::testing::TempDir().c_str(), 1);
    setenv("WINCOMPAT_CREATE_PROCESS_LOG", (::testing::TempDir() + "/spawned.txt").c_str(), 1);
  }
  static void Expect(const host::FakePlayerRun& run, int handlerCode, const std::vector<std::string>& texts) {
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.handlerExit, Status(handlerCode)) << run.output;
    for (const auto& t : texts) EXPECT_NE(run.output.find(t), std::string::npos) << t << "\n---\n" << run.output;
  }
};

TEST_F(PlayerTest, PlayerExitEndsTheRunWithItsExitCode) {
  // The pipe outlives the player for a moment, so the player's end is what the wait sees.
  auto run = RunFakePlayer({}, {"hold-pipe:3000", "exit:3"});
  EXPECT_EQ(run.playerExit, 3);
  Expect(run, 0,
         {"exited with code 3\n",
          "OvrixCrashHandler: Crash handling completed successfully\n",
          "OvrixCrashHandler: the upload-mode restart is not built yet.\n"});
}

TEST_F(PlayerTest, PlayerThatDiesReportsTheFault) {
  auto run = RunFakePlayer({}, {"hold-pipe:3000", "die"});
  Expect(run, 0, {"exited with code -1073741819\n"});
}

TEST_F(PlayerTest, PipeClosedQuietlyWhilePlayerRuns) {
  auto run = RunFakePlayer({}, {MessageStep({"SetVendor", "V"}), "close-pipe", "wait-handler"});
  Expect(run, 0, {"Message payload [2]: 'SetVendor' 'V' \n", "Crash handling completed successfully"});
}

TEST_F(PlayerTest, TruncatedFrameEndsQuietly) {
  auto run = RunFakePlayer({}, {host::RawStep(host::Frame(host::MessagePayload({"SetInfo", "1.0"})).substr(0, 12)),
                               "close-pipe", "wait-handler"});
  Expect(run, 0, {"Crash handling completed successfully"});
  EXPECT_EQ(run.output.find("Message payload"), std::string::npos) << run.output;
}

TEST_F(PlayerTest, HugeFrameLengthEndsThePipeWithAnError) {
  uint64_t huge = 0x80000000ull;
  auto run = RunFakePlayer({}, {host::RawStep(std::string((const char*)&huge, 8)), "wait-handler"});
  Expect(run, -891,
         {"Inter-process communication between Ovrix and the crash handler prematurely exited with code 13\n",
          "Crash handling completed with error code -891\n"});
}

TEST_F(PlayerTest, EmptyFrameIsAnUnknownMessage) {
  auto run = RunFakePlayer({}, {host::FrameStep(""), "close-pipe", "wait-handler"});
  Expect(run, 0, {"Message payload [1]: '' \n", "Corrupt message sent to crash handler: Unknown message\n"});
}

TEST_F(PlayerTest, TerminateEventWithOptionsAnywhere) {
  auto run = RunFakePlayer({"--arg", "--Terminate", "--arg", "{pid}", "--arg", "--SKIP-MINIDUMP-COLLECTION", "--arg",
                            "--attach", "--arg", "{addr}", "--arg", "--wait-for-user"},
                           {"terminate", "wait-handler"});
  Expect(run, 0, {"Crash handling completed successfully"});
}

TEST_F(PlayerTest, MissingStandardInput) {
  auto run = RunFakePlayer({"--no-stdin"}, {"wait-handler"});
  Expect(run, -892, {"Invalid pipe specified for STDIN.\n"});
}

// A block not marked final releases the player and the handler waits for the next signal.
TEST_F(PlayerTest, NonFinalCrashesKeepWaiting) {
  auto run = RunFakePlayer({}, {"crash", "crash", "block:flags=1", "crash", "wait-handler"});
  Expect(run, 0, {"Crash handling completed successfully"});
  EXPECT_EQ(Count(run.output, "player: released"), 3u) << run.output;
  EXPECT_EQ(Count(run.output, "[Timing] Completed stack walk and crash report generation: "), 3u) << run.output;
}

TEST_F(PlayerTest, FinalCrashWithTerminateEndsThePlayer) {
  auto run = RunFakePlayer({"--arg", "--attach", "--arg", "--terminate", "--arg", "{pid}", "--arg", "{addr}"},
                           {"block:flags=1", "crash-nowait", "sleep:10000"});
  Expect(run, 0, {"TerminateProcess called with exit code 0xc0000005, result: success\n"});
  EXPECT_EQ(run.playerExit, 1009);  // SIGKILL
}

// Giving up on a crash releases the player instead of leaving it waiting for ever.
TEST_F(PlayerTest, GivingUpOnACrashReleasesThePlayer) {
  struct Case {
    std::vector<std::string> options;
    std::string blockStep;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {{}, "block:size=2479", -894, "is corrupt: expected size 2480 but got 2479\n"},
      {{}, "block:magic=0x1234", -894, "expected magic '0x4f76726978434883' but got '0x1234'\n"},
      {{}, "block:pid=1", -894, "is corrupt: expected to agree on PID but got 1\n"},
      {{"--arg", "--attach", "--arg", "{pid}", "--arg", "16"}, "block:flags=1", -895, "'s memory at "},
  };
  for (const auto& c : cases) {
    auto run = RunFakePlayer(c.options, {c.blockStep, "crash", "wait-handler"});
    Expect(run, c.code, {c.text, "player: released"});
  }
}

}  // namespace
