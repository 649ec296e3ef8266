// The handler as a real second process, started by the fake player with a pipe on its input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CrashReportEvent.h"
#include "NoOutsideService.h"
#include "Modules/JSONSerialize/Public/JSONRead.h"
#include "host/FakePlayer.h"
#include "wincompat/http_testing.h"

namespace {

using host::MessageStep;
using host::RunFakePlayer;

// Exit statuses arrive modulo 256.
int Status(int code) { return code & 0xFF; }

// The search restarts one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
  return n;
}

class PlayerTest : public ::testing::Test {
 protected:
  // Environment variables are process-wide and pass on to child processes, so they have to be set
  // before RunFakePlayer starts anything.
  void SetUp() override {
    // Nothing of the later stages may leave the test's folders.
    setenv("TMP", ::testing::TempDir().c_str(), 1);
    // With this variable set, the upload-mode copy is only recorded in the named file and never
    // runs. UploadRoadTest removes the variable to get the real restart.
    setenv("WINCOMPAT_CREATE_PROCESS_LOG", (::testing::TempDir() + "/spawned.txt").c_str(), 1);
  }
  // These are non-fatal checks, so one run can report a wrong exit code and several missing texts
  // together. Each text is searched for from the start of the output, so their order is not
  // checked.
  static void Expect(const host::FakePlayerRun& run, int handlerCode, const std::vector<std::string>& texts) {
    EXPECT_FALSE(run.timedOut) << run.output;
    // The expected code is reduced the same way the system reduces it: -891 becomes 133, -892
    // becomes 132, -894 becomes 130. Two codes that differ by a multiple of 256 could not be told
    // apart here, which is why callers also pass the message text.
    EXPECT_EQ(run.handlerExit, Status(handlerCode)) << run.output;
    for (const auto& t : texts) EXPECT_NE(run.output.find(t), std::string::npos) << t << "\n---\n" << run.output;
  }
};

TEST_F(PlayerTest, PlayerExitEndsTheRunWithItsExitCode) {
  // The pipe outlives the player for a moment, so the player's end is what the wait sees.
  const std::string log = ::testing::TempDir() + "/spawned_" + std::to_string(getpid()) + ".txt";
  // This test reads the log back, so it replaces the shared path from SetUp with one carrying its
  // own process id. Tests running at the same time then cannot add lines to it.
  setenv("WINCOMPAT_CREATE_PROCESS_LOG", log.c_str(), 1);
  auto run = RunFakePlayer({}, {"hold-pipe:3000", "exit:3"});
  EXPECT_EQ(run.playerExit, 3);
  // The handler's own status stays 0: the player's exit code 3 is reported in the output and not
  // passed on.
  Expect(run, 0, {"exited with code 3\n", "OvrixCrashHandler: Crash handling completed successfully\n"});
  // The upload-mode copy's command line, recorded instead of started.
  std::ifstream spawned(log);
  std::string line, last;
  while (std::getline(spawned, line)) last = line;
  // The quotes and the trailing space belong to the expected text, and the check below accepts it
  // only at position 0. The recorded command line must therefore start with the handler's own
  // quoted path.
  const std::string program = "\"" + host::CrashHandlerPath() + "\" ";
  EXPECT_EQ(last.rfind(program, 0), 0u) << last;
  // The expected ending is exactly 10 characters long, trailing space included. The value after
  // the equals sign is empty because this run sent no SetAnalyticsURL message.
  EXPECT_EQ(last.substr(last.size() - 10), "\"kvtUrl=\" ") << last;
  std::remove(log.c_str());
}

TEST_F(PlayerTest, PlayerThatDiesReportsTheFault) {
  auto run = RunFakePlayer({}, {"hold-pipe:3000", "die"});
  // The number is the access violation status 0xC0000005 printed as a signed 32-bit value:
  // 3221225477 - 4294967296 = -1073741819.
  Expect(run, 0, {"exited with code -1073741819\n"});
}

TEST_F(PlayerTest, PipeClosedQuietlyWhilePlayerRuns) {
  // The player closes its end of the pipe but stays alive until the handler is gone, so the
  // handler has to end because of the closed pipe and not because of the player's exit. That
  // counts as success, and the message sent before the close is still processed.
  auto run = RunFakePlayer({}, {MessageStep({"SetVendor", "V"}), "close-pipe", "wait-handler"});
  Expect(run, 0, {"Message payload [2]: 'SetVendor' 'V' \n", "Crash handling completed successfully"});
}

TEST_F(PlayerTest, TruncatedFrameEndsQuietly) {
  // Only the first 12 bytes of a valid frame are sent before the pipe closes, so the handler is
  // left waiting for the rest of a message that never completes.
  auto run = RunFakePlayer({}, {host::RawStep(host::Frame(host::MessagePayload({"SetInfo", "1.0"})).substr(0, 12)),
                               "close-pipe", "wait-handler"});
  Expect(run, 0, {"Crash handling completed successfully"});
  // Exit code 0 alone would not show that the partial message was dropped. The missing payload
  // line does.
  EXPECT_EQ(run.output.find("Message payload"), std::string::npos) << run.output;
}

TEST_F(PlayerTest, HugeFrameLengthEndsThePipeWithAnError) {
  uint64_t huge = 0x80000000ull;
  // The length is passed to the string constructor explicitly because the value contains zero
  // bytes, which would otherwise cut the text short. No close-pipe step follows: the handler has
  // to give up on the length alone, 0x80000000, one more than a signed 32-bit number can hold.
  auto run = RunFakePlayer({}, {host::RawStep(std::string((const char*)&huge, 8)), "wait-handler"});
  Expect(run, -891,
         {"Inter-process communication between Ovrix and the crash handler prematurely exited with code 13\n",
          "Crash handling completed with error code -891\n"});
}

TEST_F(PlayerTest, EmptyFrameIsAnUnknownMessage) {
  auto run = RunFakePlayer({}, {host::FrameStep(""), "close-pipe", "wait-handler"});
  // An empty payload still splits into one empty string, hence the count [1]. The unknown message
  // is reported, but it does not turn the run into a failure.
  Expect(run, 0, {"Message payload [1]: '' \n", "Corrupt message sent to crash handler: Unknown message\n"});
}

TEST_F(PlayerTest, TerminateEventWithOptionsAnywhere) {
  // The process id and the address are positional, and here they stand between options, some of
  // them written in another letter case. A parser that expected the positional values first, or
  // compared option names exactly, would fail this run.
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
  // The flags step applies to the crash after it, so the first two crashes are not final and the
  // third one is. If the handler stopped after the first, the player would not be released three
  // times.
  auto run = RunFakePlayer({}, {"crash", "crash", "block:flags=1", "crash", "wait-handler"});
  Expect(run, 0, {"Crash handling completed successfully"});
  EXPECT_EQ(Count(run.output, "player: released"), 3u) << run.output;
  EXPECT_EQ(Count(run.output, "[Timing] Completed stack walk and crash report generation: "), 3u) << run.output;
}

TEST_F(PlayerTest, FinalCrashWithTerminateEndsThePlayer) {
  // The player does not wait for the handler after its crash but sleeps for ten seconds, so it is
  // still alive when the handler terminates it. Without the sleep it could exit by itself and the
  // exit code below would prove nothing.
  auto run = RunFakePlayer({"--arg", "--attach", "--arg", "--terminate", "--arg", "{pid}", "--arg", "{addr}"},
                           {"block:flags=1", "crash-nowait", "sleep:10000"});
  Expect(run, 0, {"TerminateProcess called with exit code 0xc0000005, result: success\n"});
  // A player ended by a signal is reported as 1000 plus the signal number, so 1009 stands for
  // signal 9.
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
  // The first three rows each spoil one field of the crash block, for example a size one byte
  // short of 2480, and share the code -894. The last row leaves the block intact but passes 16 as
  // its address, so reading the player's memory fails and gives -895.
  const Case cases[] = {
      {{}, "block:size=2479", -894, "is corrupt: expected size 2480 but got 2479\n"},
      {{}, "block:magic=0x1234", -894, "expected magic '0x4f76726978434883' but got '0x1234'\n"},
      {{}, "block:pid=1", -894, "is corrupt: expected to agree on PID but got 1\n"},
      {{"--arg", "--attach", "--arg", "{pid}", "--arg", "16"}, "block:flags=1", -895, "'s memory at "},
  };
  for (const auto& c : cases) {
    auto run = RunFakePlayer(c.options, {c.blockStep, "crash", "wait-handler"});
    // The release text is checked for each row: the player waits inside its crash step, and an
    // error path that skipped the release would leave it blocked there.
    Expect(run, c.code, {c.text, "player: released"});
  }
}

// Real crashes of the player, each captured by the handler in its own sandbox.
class RealCrashTest : public PlayerTest {
 protected:
  void SetUp() override {
    // The base version runs first because it sets TMP and the process log too, and the values
    // below must replace them.
    PlayerTest::SetUp();
    sandbox_ = ::testing::TempDir() + "real_crash_" + std::to_string(getpid());
    // A folder left by an earlier process with the same id would spoil the tests that count files,
    // so it is emptied before use.
    std::filesystem::remove_all(sandbox_);
    // This is the sandbox side of C:\temp\, the path that TMP is set to below. The folder has to
    // exist before the handler writes to it.
    std::filesystem::create_directories(sandbox_ + "/C/temp");
    setenv("WINCOMPAT_SANDBOX", sandbox_.c_str(), 1);
    setenv("TMP", "C:\\temp\\", 1);
    setenv("WINCOMPAT_CREATE_PROCESS_LOG", (sandbox_ + "/spawned.txt").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("WINCOMPAT_SANDBOX");
    std::filesystem::remove_all(sandbox_);
  }
  // Lists the entries directly inside the folder, without descending, in no particular order. An
  // empty prefix and an empty suffix together match every name.
  std::vector<std::string> Files(const std::string& folder, const std::string& prefix, const std::string& suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload gives an empty range instead of throwing, so a folder that was never
    // created counts as having no files.
    for (auto& e : std::filesystem::directory_iterator(folder, ec)) {
      std::string name = e.path().filename().string();
      // The size is compared first because the subtraction on the next line is unsigned and would
      // wrap around for a name shorter than the suffix.
      if (name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(e.path().string());
    }
    return out;
  }
  std::string sandbox_;
};

// Returns what the command writes to its standard output; error output is included only if the
// command redirects it. The exit status is dropped and a failed start gives an empty string, so
// callers have to check the text itself.
std::string Command(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST_F(RealCrashTest, EachKindLeavesAStoredReportAndADumpThatLldbOpens) {
  struct Case {
    const char* kind;
    unsigned code;
    int signal;
  };
  const Case cases[] = {{"null-write", 0xC0000005u, 11},
                        {"abort", 0x40000015u, 6},
                        {"stack-overflow", 0xC00000FDu, 11},
                        {"heap-corruption", 0xC0000374u, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Each kind starts from empty folders, otherwise the files of the previous kind would break
    // the checks for exactly one crash folder and one stored report.
    std::filesystem::remove_all(sandbox_ + "/C/temp");
    std::filesystem::remove_all(sandbox_ + "/C/Users");
    std::filesystem::create_directories(sandbox_ + "/C/temp");
    auto run = RunFakePlayer({}, {MessageStep({"SetMetaData", "ReportJson", "{\"localprojectid\":\"demo-project\"}"}),
                                  MessageStep({"SetShowDialog", "false"}), "threads:2",
                                  std::string("fault:") + c.kind});
    Expect(run, 0, {"Crash handling completed successfully"});
    // The player dies from its own signal here, so a null write ends as 1011 and an abort as 1006.
    EXPECT_EQ(run.playerExit, 1000 + c.signal);
    unsigned tid = 0, code = 0;
    unsigned long long address = 0;
    size_t at = run.output.find("player: fault tid ");
    ASSERT_NE(at, std::string::npos) << run.output;
    // All three values have to be read, because the report and the dump are compared with them
    // further down. A fatal failure here ends the whole test, not just this kind.
    ASSERT_EQ(sscanf(run.output.c_str() + at, "player: fault tid %u code 0x%X at 0x%llx", &tid, &code, &address), 3);
    EXPECT_EQ(code, c.code);

    // The crash folder with its minidump.
    std::vector<std::string> folders = Files(sandbox_ + "/C/temp", "Crash_", "");
    ASSERT_EQ(folders.size(), 1u) << run.output;
    const std::string dump = folders[0] + "/crash.dmp";
    ASSERT_TRUE(std::filesystem::exists(dump)) << run.output;

    // The stored report, gzip-compressed, with the player's three threads and the crashed one marked.
    const std::string reports = sandbox_ + "/C/Users/Player/AppData/LocalLow/Ovrix/CrashReports";
    std::vector<std::string> stored = Files(reports, "CrashReport", ".json.gz");
    ASSERT_EQ(stored.size(), 1u) << run.output;
    // Cutting three characters removes ".gz" only, so the companion file of a report "X.json.gz"
    // is "X.json.meta".
    std::string meta = stored[0].substr(0, stored[0].size() - 3) + ".meta";
    EXPECT_EQ(std::filesystem::file_size(meta), 65u);
    std::string json = Command("gzip -dc '" + stored[0] + "'");
    EXPECT_NE(json.find("\"localprojectid\":\"demo-project\""), std::string::npos) << json;
    // The crashed thread must come first, as number 0, and be named after the thread id that the
    // player itself printed.
    EXPECT_NE(json.find("{\"number\":0,\"name\":\"Thread " + std::to_string(tid) + "\",\"crashed\":true"),
              std::string::npos)
        << json;
    // The key appears once per thread: the faulting thread and the two started by the "threads:2"
    // step.
    EXPECT_EQ(Count(json, "\"crashed\":"), 3u) << json;

    // A minidump reader the project did not write: the crashed thread stopped at the fault.
    std::string lldb = Command("lldb -b -c '" + dump + "' -o 'thread list' -o 'register read rip' 2>&1");
    char threadLine[128], reason[160];
    // Both expected texts are built from the player's own output, so the debugger's reading of the
    // dump is compared with an independent source. The widths matter: the thread id has at least 4
    // hex digits and the address has 16.
    snprintf(threadLine, sizeof threadLine, "* thread #1: tid = 0x%04x, 0x%016llx", tid, address);
    snprintf(reason, sizeof reason, "stop reason = Exception 0x%08x encountered at address 0x%llx", c.code, address);
    EXPECT_NE(lldb.find(threadLine), std::string::npos) << threadLine << "\n" << lldb;
    EXPECT_NE(lldb.find(reason), std::string::npos) << reason << "\n" << lldb;
  }
}

// A crash that is not final releases the player and is waited on again; the final one ends the
// player when the handler is told to terminate it.
TEST_F(RealCrashTest, NonFinalCrashThenARealOneTerminated) {
  auto run = RunFakePlayer({"--arg", "--attach", "--arg", "--terminate", "--arg", "{pid}", "--arg", "{addr}"},
                           {"crash", "fault:null-write", "sleep:20000"});
  Expect(run, 0,
         {"player: released", "TerminateProcess called with exit code 0xc0000005, result: success\n",
          "[Timing] Parent process terminated: "});
  EXPECT_EQ(Count(run.output, "[Timing] Completed stack walk and crash report generation: "), 2u) << run.output;
  // The null write alone would have ended the player with 1011. 1009 shows that the handler's
  // termination came first.
  EXPECT_EQ(run.playerExit, 1009);  // SIGKILL
  EXPECT_EQ(Files(sandbox_ + "/C/temp", "Crash_", "").size(), 2u);
}

// The crash hash over the stored report's crashed thread: the same crash gives the same hash in
// another run, a crash at another place another one.
TEST_F(RealCrashTest, SameCrashSameHashAcrossRuns) {
  // Runs one complete crash in emptied folders and hashes the stored report after reading it back,
  // so the hash covers what was really written to disk.
  auto hashOf = [this](const std::string& kind) {
    std::filesystem::remove_all(sandbox_ + "/C/temp");
    std::filesystem::remove_all(sandbox_ + "/C/Users");
    std::filesystem::create_directories(sandbox_ + "/C/temp");
    const std::string reports = sandbox_ + "/C/Users/Player/AppData/LocalLow/Ovrix/CrashReports";
    auto run = RunFakePlayer({}, {MessageStep({"SetMetaData", "ReportJson", "{}"}),
                                  MessageStep({"SetShowDialog", "false"}), std::string("fault:") + kind});
    std::vector<std::string> stored = Files(reports, "CrashReport", ".json.gz");
    EXPECT_EQ(stored.size(), 1u) << run.output;
    // Fatal assertions cannot be used in a function that returns a value, so a missing report is
    // noted above and an empty string is returned, which keeps stored[0] from being read.
    if (stored.empty()) return std::string();
    std::string json = Command("gzip -dc '" + stored[0] + "'");
    CrashReportEvent report;
    JSONTransferReader reader(json.c_str());
    report.Transfer(reader);
    size_t frames = 0;
    // The hash flag is not part of the JSON, so it is false on every frame just read. Without
    // setting it again, ComputeCrashHash would skip all frames and return 64 zeros.
    for (Thread& t : report.native_crash.threads) {
      if (t.crashed) frames += t.frames.size();
      for (StackFrame& f : t.frames) f.includeInHash = true;  // a player report hashes every frame
    }
    EXPECT_GT(frames, 3u) << json;
    EngineString hash = ComputeCrashHash(report.native_crash);
    return std::string(hash.c_str(), hash.size());
  };
  const std::string first = hashOf("null-write");
  // Rules out the result for "nothing hashed", which would make the equality below pass without
  // meaning.
  EXPECT_NE(first, std::string(64, '0'));
  EXPECT_EQ(hashOf("null-write"), first);
  EXPECT_NE(hashOf("abort"), first);
}


// The whole road: the crash is captured, the handler restarts itself in upload mode, and the
// report and the analytics event reach the service; with the service down nothing is lost and
// the next run sends everything, the failed attempt's words included.
class UploadRoadTest : public RealCrashTest {
 protected:
  void SetUp() override {
    RealCrashTest::SetUp();
    unsetenv("WINCOMPAT_CREATE_PROCESS_LOG");  // the upload-mode copy really starts
  }
  // The report URL is changed for the whole process by Crash. Restoring in TearDown makes it
  // happen even when a test stops at a fatal assertion.
  void TearDown() override {
    RestoreNowhereReportService();
    RealCrashTest::TearDown();
  }
  // Sends one crash whose report and analytics event both go to the given service: the report
  // address travels in the environment, the event address in a message. The sandbox is not
  // emptied, so a second call finds what the first one left behind.
  host::FakePlayerRun Crash(const std::string& service, const std::string& fileName) {
    setenv("OVRIX_CRASH_HANDLER_REPORT_URL", service.c_str(), 1);
    const std::string header = "{\"appid\":\"app\",\"userid\":\"user\",\"machineid\":\"machine\",\"runmode\":\"editor\"}";
    const std::string event =
        "{\"type\":\"analytics.crash.v1\",\"msg\":{\"ts\":5,\"eventData\":{\"key\":\"CrashDetails\",\"value\":null}}}";
    return RunFakePlayer({}, {MessageStep({"SetMetaData", "ReportJson", "{\"localprojectid\":\"demo-project\"}"}),
                              MessageStep({"SetShowDialog", "false"}), MessageStep({"SetIsEditor", "true"}),
                              MessageStep({"SetAnalyticsCrashFilePath", "C:\\temp\\OvrixKVTCrashes\\" + fileName}),
                              MessageStep({"SetAnalyticsCrashEventString", header + "\n" + event}),
                              MessageStep({"SetAnalyticsURL", service + "/v1/events"}), "fault:null-write"},
                         60000, true);
  }
  // The sandbox side of the folder that Crash names as C:\temp\OvrixKVTCrashes.
  std::string pending() const { return sandbox_ + "/C/temp/OvrixKVTCrashes"; }
  std::string reports() const { return sandbox_ + "/C/Users/Player/AppData/LocalLow/Ovrix/CrashReports"; }
};

TEST_F(UploadRoadTest, CrashRestartUploadWithNothingLostWhileTheServiceIsDown) {
  // Nothing listens on this port, so the connection itself fails. 12029 in the expected output is
  // the Windows code for being unable to connect.
  const std::string down = "http://127.0.0.1:" + std::to_string(wincompat::testing::UnusedLoopbackPort());
  auto first = Crash(down, "crash-1.json");
  Expect(first, 0,
         {"Crash handling completed successfully", "Found 1 potential reports:\n", "Failed to upload\n",
          "Found 1 pending KVT crash files\n", "Win32: 12029)\n", "Done.\n"});
  EXPECT_EQ(first.uploadCopies, 1);
  // Failed uploads must leave the report and the event on disk, as the second run depends on
  // finding them.
  EXPECT_EQ(Files(reports(), "CrashReport", ".json.gz").size(), 1u);
  EXPECT_EQ(Files(pending(), "crash-1", ".json").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(pending() + "/.header"));

  wincompat::testing::LoopbackHttpServer service;
  service.SetReply(wincompat::testing::HttpReply{wincompat::testing::HttpReply::Action::Answer, 204});
  auto second = Crash(service.Url(""), "crash-2.json");
  // Each count is 2 because the leftover of the first run is sent together with the new crash.
  Expect(second, 0, {"Found 2 potential reports:\n", "Found 2 pending KVT crash files\n", "Done.\n"});
  EXPECT_EQ(Count(second.output, "OK\n"), 2u) << second.output;
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 4u) << second.output;
  size_t reportPosts = 0, eventPosts = 0;
  bool carriedWords = false;
  for (const auto& r : requests) {
    if (r.requestLine == "POST /api/v2/projects/demo-project/reports HTTP/1.1") ++reportPosts;
    if (r.requestLine == "POST /v1/events HTTP/1.1") {
      ++eventPosts;
      EXPECT_EQ(r.body.rfind("{\"common\":{\"appid\":\"app\"", 0), 0u) << r.body;
      // Only the event from the first run can carry the earlier failure, and the order of the
      // requests is not fixed, so one match among all event bodies is enough.
      carriedWords = carriedWords || r.body.find("upload_win32:12029") != std::string::npos;
    }
  }
  EXPECT_EQ(reportPosts, 2u);
  EXPECT_EQ(eventPosts, 2u);
  EXPECT_TRUE(carriedWords);
  // With empty name filters every entry counts, so the header file seen after the first run has to
  // be gone from the pending folder as well.
  EXPECT_TRUE(Files(reports(), "", "").empty());
  EXPECT_TRUE(Files(pending(), "", "").empty());
}

}  // namespace
