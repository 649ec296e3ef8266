// The report made from the player's template, and the recorder that turns a walk into threads.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "ReportSetup.h"
#include "wincompat/testing.h"
#include "wincompat/testing_files.h"

namespace {

std::string S(const EngineString& s) { return std::string(s.c_str(), s.size()); }

// BuildCrashReport lays the handler's state over the JSON template held under ReportJson. The
// template supplies the report id; the editor flag, user metadata and log messages come from the
// state and the timestamp from the system clock. Without a template the result is null, as the
// first check shows.
TEST(ReportSetup, TemplateStateAndASafeReportId) {
  CrashHandlerState state;
  EXPECT_EQ(BuildCrashReport(state), nullptr);
  state.isEditor = true;
  // Inserted as b, A, a but expected back as A, a, b: the entries come out in byte order, where
  // 'A' (0x41) sorts before 'a' (0x61).
  state.userMetadata[EngineString("b")] = EngineString("2");
  state.userMetadata[EngineString("A")] = EngineString("0");
  state.userMetadata[EngineString("a")] = EngineString("1");
  // 4 is the length of the text, 7 its timestamp and 3 its frame count. The type of -1 has to come
  // through with its sign.
  state.logMessages.Record("line", 4, 7, 3, -1);
  wincompat::testing::SetSystemClock(134381067110340000ull);  // 2026-11-02 15:25:11.034 UTC
  const struct {
    const char* id;
    bool kept;
  } cases[] = {{"report_1-A", true}, {"..\\\\..\\\\evil", false}, {"a b", false}, {"", false}, {"x.json", false}};
  for (const auto& c : cases) {
    // The escaped backslashes are still doubled in the JSON text and become single ones when it is
    // parsed, so the second id tested is a relative path. The template's is_editor of false and
    // its pair t=v must both give way to the state, which is why three metadata entries are
    // expected below and not four.
    state.metadata["ReportJson"] = std::string("{\"client_report_id\":\"") + c.id +
                                   "\",\"is_editor\":false,\"user_metadata\":[{\"key\":\"t\",\"value\":\"v\"}]}";
    std::unique_ptr<CrashReportEvent> report = BuildCrashReport(state);
    ASSERT_NE(report, nullptr);
    if (c.kept) {
      EXPECT_EQ(S(report->client_report_id), c.id);
    } else {
      // A rejected id is not trimmed or patched but replaced by a new one of 32 characters, which
      // itself has to pass IsSafeReportId.
      EXPECT_EQ(report->client_report_id.size(), 32u) << c.id;
      EXPECT_TRUE(IsSafeReportId(report->client_report_id)) << c.id;
    }
    // The clock counts steps of 100 ns from 1601, the report milliseconds from 1970:
    // (134381067110340000 - 116444736000000000) / 10000 = 1793633111034.
    EXPECT_EQ(report->client_ts, 1793633111034ull);
    EXPECT_TRUE(report->is_editor);
    ASSERT_EQ(report->user_metadata.size(), 3u);
    EXPECT_EQ(S(report->user_metadata[0].key), "A");
    EXPECT_EQ(S(report->user_metadata[1].key), "a");
    EXPECT_EQ(S(report->user_metadata[2].key), "b");
    ASSERT_EQ(report->log_messages.size(), 1u);
    EXPECT_EQ(report->log_messages[0].type, -1);
  }
  wincompat::testing::ClearSystemClock();
}

TEST(ReportSetup, RecorderKeepsRealFramesOnly) {
  CrashReportEvent report;
  CrashReportFrameRecorder recorder(&report);
  // Constructing the recorder already marks the report as a native crash, before a thread has been
  // seen.
  EXPECT_TRUE(report.has_native_crash);
  auto frame = std::make_unique<CallstackFrame>();
  memset(frame.get(), 0, sizeof *frame);

  // A walk that found nothing ends with an empty end marker: the thread has no frame, and the
  // crash hash stays the all-zero text.
  recorder.OnThreadBegin(0, EngineString("Thread 5"), true);
  recorder.OnCallstackEntry(kCallstackLastEntry, *frame);
  recorder.OnThreadEnd();
  ASSERT_EQ(report.native_crash.threads.size(), 1u);
  EXPECT_TRUE(report.native_crash.threads[0].frames.empty());
  EXPECT_EQ(S(ComputeCrashHash(report.native_crash)), std::string(64, '0'));

  // A native frame, a managed one, and an end marker that does carry an address.
  recorder.OnThreadBegin(1, EngineString("Thread 6"), true);
  // A begin that arrives while a thread is still open adds no thread and leaves the open one's
  // number and name alone. The false flag is not the reason: RecorderScopeAndCaps opens threads
  // with false and they are kept.
  recorder.OnThreadBegin(9, EngineString("ignored"), false);
  frame->address = 0x1010;
  frame->imageBase = 0x1000;
  strcpy(frame->moduleName, "player.exe");
  strcpy(frame->debugId, "ID1");
  strcpy(frame->pdbPath, "player.pdb");
  recorder.OnCallstackEntry(kCallstackFirstEntry, *frame);
  // The buffer still holds the address and module name of the native entry. A managed frame must
  // not take them over: its description comes from name, and its pc and image name stay empty.
  frame->managed = 1;
  strcpy(frame->name, "Game.Update");
  recorder.OnCallstackEntry(kCallstackNextEntry, *frame);
  frame->managed = 0;
  frame->address = 0x1020;
  recorder.OnCallstackEntry(kCallstackLastEntry, *frame);
  recorder.OnThreadEnd();
  ASSERT_EQ(report.native_crash.threads.size(), 2u);
  const Thread& t = report.native_crash.threads[1];
  EXPECT_EQ(t.number, 1u);
  EXPECT_EQ(S(t.name), "Thread 6");
  ASSERT_EQ(t.frames.size(), 3u);
  // relative_pc is address minus imageBase: 0x1010 - 0x1000 = 0x10 here, and 0x1020 - 0x1000 =
  // 0x20 for the end marker's frame.
  EXPECT_EQ(t.frames[0].relative_pc, 0x10u);
  EXPECT_EQ(S(t.frames[0].image_uuid), "ID1");
  EXPECT_TRUE(t.frames[0].includeInHash);
  EXPECT_TRUE(t.frames[1].managed);
  EXPECT_EQ(S(t.frames[1].managed_frame_desc), "Game.Update");
  EXPECT_EQ(t.frames[1].absolute_pc, 0u);
  EXPECT_EQ(S(t.frames[1].image_name), "");
  EXPECT_EQ(t.frames[2].relative_pc, 0x20u);
}

// An editor report hashes only frames of images under the install root (the handler's folder's
// grandparent); a player report hashes every frame. Threads and frames are kept up to their caps.
TEST(ReportSetup, RecorderScopeAndCaps) {
  // The handler's folder is C:\Ovrix\Editor\Data\Tools, so its grandparent, the install root, is
  // C:\Ovrix\Editor.
  wincompat::testing::SetExecutablePath("C:\\Ovrix\\Editor\\Data\\Tools\\OvrixCrashHandler64.exe");
  auto frame = std::make_unique<CallstackFrame>();
  memset(frame.get(), 0, sizeof *frame);
  struct Case {
    bool editor;
    const char* image;
    bool managed;
    bool hashed;
  };
  const Case cases[] = {
      {true, "C:\\Ovrix\\Editor\\Ovrix.exe", false, true},
      {true, "C:\\Windows\\System32\\ntdll.dll", false, false},
      {true, "c:\\ovrix\\editor\\Ovrix.exe", false, false},  // byte-exact
      {true, "", true, false},
      {false, "C:\\Windows\\System32\\ntdll.dll", false, true},
      {false, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    CrashReportEvent report;
    // Set before the recorder exists, so the result does not depend on when the recorder reads the
    // flag.
    report.is_editor = c.editor;
    CrashReportFrameRecorder recorder(&report);
    strcpy(frame->loadedImageName, c.image);
    frame->managed = c.managed;
    frame->address = 0x1000;
    recorder.OnThreadBegin(0, EngineString("Thread 1"), true);
    recorder.OnCallstackEntry(kCallstackFirstEntry, *frame);
    recorder.OnThreadEnd();
    ASSERT_EQ(report.native_crash.threads.size(), 1u);
    ASSERT_EQ(report.native_crash.threads[0].frames.size(), 1u);
    EXPECT_EQ(report.native_crash.threads[0].frames[0].includeInHash, c.hashed);
  }
  wincompat::testing::SetExecutablePath("");

  CrashReportEvent report;
  CrashReportFrameRecorder recorder(&report);
  // The last table row left the shared frame marked as managed.
  frame->managed = 0;
  for (uint32_t t = 0; t < 1030; ++t) {
    recorder.OnThreadBegin(t, EngineString("Thread"), t == 0);
    // Only thread 0 goes past the frame cap, with 2100 entries; the others carry one each.
    for (int f = 0; f < (t == 0 ? 2100 : 1); ++f) {
      frame->address = 0x1000 + f;
      recorder.OnCallstackEntry(f == 0 ? kCallstackFirstEntry : kCallstackNextEntry, *frame);
    }
    recorder.OnThreadEnd();
  }
  // The first entries are kept and later ones dropped: threads 1024 to 1029 are missing, as are
  // the last 52 frames of thread 0.
  ASSERT_EQ(report.native_crash.threads.size(), 1024u);
  EXPECT_EQ(report.native_crash.threads[0].frames.size(), 2048u);
  EXPECT_EQ(report.native_crash.threads[1023].number, 1023u);
}

}  // namespace
