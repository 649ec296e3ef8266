// The crash pipeline in this process against a forked child that holds the crash block, with
// recording stand-ins for the pieces outside the pipeline. The stand-ins print what they are
// asked through the handler's log, so the captured output is the run's steps in order.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AttachDriver.h"
#include "AnalyticsCrashFile.h"
#include "CrashPieces.h"
#include "CrashPipeline.h"
#include "HandlerFolders.h"
#include "StoredReports.h"
#include "host/FakePlayerProtocol.h"
#include "wincompat/testing.h"
#include "wincompat/testing_files.h"

namespace {

// Filled in the parent and inherited across the fork at the same virtual address, so a test can
// pass its own pointer to this buffer as the address the pipeline reads in the child.
alignas(16) uint8_t g_block[kCrashRegionSize];
// Shared by the parent and the child being built. Each Child overwrites these two descriptors, so
// only one may be alive at a time.
int g_gate[2];

void* Blocked(void*) {
  char c;
  // Nothing is written to the gate, and the child keeps its own copy of the write end, so the read
  // doesn't see an end of file either. The loop covers a read that a signal interrupts.
  while (read(g_gate[0], &c, 1) < 0) {
  }
  return nullptr;
}

// A child process holding g_block as it was at the fork, with its own process id and first
// thread as the crashing one written in unless the block's own values are kept; `extra` more
// threads wait beside it.
struct Child {
  pid_t pid = 0;
  HANDLE process = nullptr;
  // The fork copies g_block, so the block must be filled before a Child is built; later changes in
  // the parent don't reach it. The ids are written after the fork into the child's private copy,
  // which leaves the parent's block as FillBlock made it.
  explicit Child(int extra = 0, bool keepIds = false) {
    int ready[2];
    EXPECT_EQ(pipe(g_gate), 0);
    EXPECT_EQ(pipe(ready), 0);
    pid = fork();
    if (pid == 0) {
      if (!keepIds) {
        // On Linux the first thread's id equals the process id, so one value serves both fields.
        uint32_t self = (uint32_t)getpid();
        memcpy(g_block + kCrashRegionPidOffset, &self, 4);
        memcpy(g_block + kCrashRegionThreadOffset, &self, 4);
      }
      // Only the forking thread exists in the child at first. With `extra` 2, the wait below
      // therefore ends when /proc shows 3 tasks, and a test's thread counts are exact from then
      // on.
      for (int i = 0; i < extra; ++i) {
        pthread_t t;
        pthread_create(&t, nullptr, &Blocked, nullptr);
      }
      while (Tasks(getpid()) < extra + 1) usleep(1000);
      // Leaving through _exit skips the exit handlers and the flush of stdio buffers inherited
      // from the parent, which would otherwise print or clean up twice.
      if (write(ready[1], "r", 1) != 1) _exit(98);
      Blocked(nullptr);
      _exit(0);
    }
    char c;
    // Blocks until the child has written its ids and started its threads, so the pipeline can't
    // see a half-prepared process.
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, (DWORD)pid);
  }
  // This is the one place that reaps the child. Until then an ended child stays a zombie and its
  // pid can't be reused, so the kill here can't hit an unrelated process.
  ~Child() {
    CloseHandle(process);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(g_gate[0]);
    close(g_gate[1]);
  }
  static int Tasks(pid_t pid) {
    int n = 0;
    // With the error code passed in, a folder that can't be opened gives an empty iteration and a
    // count of 0 instead of an exception.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) (void)e, ++n;
    return n;
  }
  // Waits for the end that the pipeline's termination brings, without reaping the child.
  bool WaitEnded() const {
    siginfo_t info = {};
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) == 0 && info.si_pid == pid;
  }
  // Ended already, seen without reaping it.
  bool Ended() const {
    // With WNOHANG, waitid also returns 0 when the child is still running and leaves si_pid at 0.
    // The zeroed info and the pid comparison are what tell the two results apart.
    siginfo_t info = {};
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
};

// Builds a block that passes the pipeline's checks once the child has written its ids. Tests that
// need a bad block patch it afterwards, since the memset here wipes earlier edits. A `pid` given
// here survives only in a Child built with `keepIds`.
void FillBlock(bool final, uint32_t pid = 0) {
  memset(g_block, 0, sizeof g_block);
  host::CrashBlockFields f;
  f.magic = host::kCrashBlockMagic;
  f.pid = pid;
  f.size = host::kCrashBlockSize;
  // The same code comes back as the exit code in the TerminateProcess log lines that the tests
  // look for.
  f.exceptionCode = 0xC0000005u;
  f.flags = final ? 1 : 0;
  host::WriteCrashBlock(g_block, f);
  uint64_t address = 0x401234;
  memcpy(g_block + kCrashRegionExceptionAddressOffset, &address, 8);
}

// What the stand-ins saw.
struct Seen {
  std::vector<int> stages;
  std::vector<std::string> errors;
  // The starting values -1 and -2 match no expected result, so a field that was not recorded can't
  // pass for a recorded one.
  int32_t totalThreads = -1;
  int32_t monoStatus = -2;
  std::string crashHash, crashGuid;
  std::vector<std::string> attachments;
  std::vector<uint32_t> walked;
};

// Copies by length, so a zero byte inside the string would not cut it short.
std::string N(const EngineString& s) { return std::string(s.c_str(), s.size()); }

class RecordingFile : public KVTCrashFile {
 public:
  explicit RecordingFile(Seen* seen) : seen_(seen) {}
  bool CreateAndPrepareCrashFile() override {
    LogPrintf("[piece] crash file\n");
    return true;
  }
  void SetBackupPath(const std::string& path) override { LogPrintf("[piece] backup %s\n", path.c_str()); }
  // Keeps a snapshot of the details, not a history: each call replaces the one before, so the
  // tests see what the last update held. Without the clears, repeated updates would pile up the
  // same stages and errors.
  void UpdateCrashFileDetails(KVTCrashDetails& d) override {
    seen_->stages.clear();
    for (const auto& t : d.stage_timings) seen_->stages.push_back(t.stage);
    seen_->errors.clear();
    for (const auto& e : d.errors) seen_->errors.push_back(N(e));
    seen_->totalThreads = d.total_thread_count;
    seen_->monoStatus = d.mono_load_status;
    seen_->crashHash = N(d.crash_hash);
    seen_->crashGuid = N(d.crash_guid);
  }
  bool WriteJSONFile(const WideText& path, KVTCrashDetails&) override {
    LogPrintf("[piece] json %s\n", WideToUtf8(path).c_str());
    return true;
  }
  bool CloseCrashFile(DWORD*) override {
    LogPrintf("[piece] close\n");
    return true;
  }

 private:
  Seen* seen_;
};

// Reports one native frame per thread, then the end marker of an empty frame; can throw.
class RecordingWalker : public CrashWalker {
 public:
  RecordingWalker(Seen* seen, bool throws) : seen_(seen), throws_(throws) {}
  void SetListener(CallstackListener* l) override { listener_ = l; }
  bool LoadModules(bool) override {
    LogPrintf("[piece] modules\n");
    return true;
  }
  bool WalkThread(HANDLE thread) override {
    DWORD id = GetThreadId(thread);
    LogPrintf("[piece] walk\n");
    // Recorded before the possible throw, so a walk that fails still shows which thread was tried.
    seen_->walked.push_back(id);
    // The failure test expects this to be caught and logged as exception 0xE06D7363, the code that
    // Microsoft's C++ runtime gives to thrown C++ exceptions, with the run going on.
    if (throws_) throw std::runtime_error("walk");
    auto frame = std::make_unique<CallstackFrame>();
    memset(frame.get(), 0, sizeof *frame);
    // The address less the image base is 0x1234, or 4660 in decimal. That is the `relative_pc` the
    // stored report and the expected crash hash are checked against.
    frame->address = 0x140001234ull;
    frame->imageBase = 0x140000000ull;
    strcpy(frame->moduleName, "player.exe");
    strcpy(frame->debugId, "0123456789ABCDEF0123456789ABCDEF1");
    strcpy(frame->pdbPath, "player.pdb");
    listener_->OnCallstackEntry(kCallstackFirstEntry, *frame);
    // Wiped before it is reused, so the end marker carries none of the first frame's names or
    // addresses.
    memset(frame.get(), 0, sizeof *frame);
    listener_->OnCallstackEntry(kCallstackLastEntry, *frame);
    return true;
  }
  void WriteOutput(const char*) override {}

 private:
  Seen* seen_;
  bool throws_;
  CallstackListener* listener_ = nullptr;
};

class RecordingDialog : public CrashProgressDialog {
 public:
  void Show(const WideText& exe, const WideText& app, const WideText&) override {
    LogPrintf("[piece] dialog %s\n", WideToUtf8(app).c_str());
  }
  void SetProgress(int p) override { LogPrintf("[piece] progress %d\n", p); }
  void Finish() override { LogPrintf("[piece] finish\n"); }
  void Close() override { LogPrintf("[piece] dialog closed\n"); }
};

class RecordingReporter : public BugReporterLauncher {
 public:
  explicit RecordingReporter(Seen* seen) : seen_(seen) {}
  // The command line becomes the configured text, the hash and the report id with spaces between.
  // The file list is replaced on each call, so `attachments` reflects the latest launch.
  bool ExpandBugReporterCommandLine(const std::string& text, CrashHandlerState&, const std::vector<WideText>& files,
                                    const EngineString& hash, const EngineString& id, WideText& line) override {
    seen_->attachments.clear();
    for (const auto& f : files) seen_->attachments.push_back(WideToUtf8(f));
    line = Utf8ToWide(text + " " + N(hash) + " " + N(id));
    return true;
  }
  void WriteOrreryCrashReport(const std::string& path, CrashReportEvent*) override {
    LogPrintf("[piece] orrery %s\n", path.c_str());
  }

 private:
  Seen* seen_;
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win_ = "C:\\pipeline_" + std::to_string(getpid());
    dir_ = wincompat::testing::HostPath(win_);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/temp");
    setenv("TMP", (win_ + "\\temp\\").c_str(), 1);
    setenv("WINCOMPAT_CREATE_PROCESS_LOG", (dir_ + "/spawned.txt").c_str(), 1);
    for (const WideText& path : ListStoredReports()) DeleteReportWithMeta(path);
    // An auto-reset event that starts unsignalled: a successful wait clears it, so several runs in
    // one test can share it.
    response_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CrashPieces().crashFile = [this](CrashHandlerState&) { return std::make_unique<RecordingFile>(&seen_); };
    // `walkThrows_` is read when the factory runs, so a test may set it at any point before Run.
    CrashPieces().walker = [this](HANDLE, DWORD) { return std::make_unique<RecordingWalker>(&seen_, walkThrows_); };
    CrashPieces().dialog = [this]() -> CrashProgressDialog& { return dialog_; };
    CrashPieces().bugReporter = [this]() -> BugReporterLauncher& { return reporter_; };
  }
  void TearDown() override {
    // The factories hold a pointer to this fixture, so they have to be dropped before it is
    // destroyed.
    ResetCrashPieces();
    // An injected failure that the run did not use up would otherwise strike in a later test.
    wincompat::testing::ClearFailures();
    CloseHandle(response_);
    std::filesystem::remove_all(dir_);
  }
  // Runs the whole pipeline on this thread and returns its result code. The text printed meanwhile
  // goes to `out_`, replacing the previous run's, and that is what ExpectInOrder searches.
  int Run(const Child& child, uint64_t address, bool terminate = false, bool skip = false) {
    Mutex mutex;
    wincompat::testing::CaptureStdout();
    int rc = KVTReportWriter((DWORD)child.pid, child.process, address, state_, mutex, terminate, false, skip, response_);
    out_ = wincompat::testing::TakeStdout();
    return rc;
  }
  // Reads the block at its normal address. A bool as second argument picks this overload and a
  // uint64_t picks the other; a plain int would be ambiguous, so an address has to be cast.
  int Run(const Child& child, bool terminate = false, bool skip = false) {
    return Run(child, (uint64_t)(uintptr_t)g_block, terminate, skip);
  }
  // Polls without waiting. A true result also resets the event, so a second call without a new
  // signal gives false.
  bool Released() { return WaitForSingleObject(response_, 0) == WAIT_OBJECT_0; }
  // Each text found after the one before it.
  void ExpectInOrder(const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const auto& t : texts) {
      size_t found = out_.find(t, at);
      ASSERT_NE(found, std::string::npos) << "'" << t << "' after offset " << at << " in\n" << out_;
      // Continues behind the match, so a text listed twice must be printed twice, as with the two
      // walk lines of a two-thread child.
      at = found + t.size();
    }
  }
  // Returns a copied list, so callers can delete the folders while looping over it.
  std::vector<std::string> CrashFolders() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_ + "/temp"))
      if (e.path().filename().string().rfind("Crash_", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  // Sets the report template. Tests that leave it out exercise the path without one.
  void Template(const std::string& json) { state_.metadata["ReportJson"] = json; }

  std::string win_;  // the test's folder as a Windows path, and dir_ its host path
  std::string dir_;
  HANDLE response_ = nullptr;
  CrashHandlerState state_;
  Seen seen_;
  bool walkThrows_ = false;
  RecordingDialog dialog_;
  RecordingReporter reporter_{&seen_};
  std::string out_;
};

std::string Gunzip(const std::vector<uint8_t>& bytes) {
  // Window bits of 31 are 15 for the largest window plus 16 for a gzip header. The data is
  // inflated in a single call into 1 MiB, so a larger report would fail the Z_STREAM_END check.
  z_stream s = {};
  inflateInit2(&s, 31);
  std::string out(1 << 20, '\0');
  s.next_in = (Bytef*)bytes.data();
  s.avail_in = (uInt)bytes.size();
  s.next_out = (Bytef*)out.data();
  s.avail_out = (uInt)out.size();
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

TEST_F(PipelineTest, FinalCrashRunsEveryStepInOrder) {
  const std::string logs = win_ + "\\logs";
  std::filesystem::create_directories(dir_ + "/logs/a");
  std::filesystem::create_directories(dir_ + "/logs/b");
  std::ofstream(dir_ + "/logs/a/player.log") << "first";
  std::ofstream(dir_ + "/logs/b/player.log") << "second";
  Template("{\"localprojectid\":\"proj\",\"client_report_id\":\"report-1\",\"name\":\"Demo\"}");
  state_.appName = "Demo";
  state_.analyticsCrashBackupFilePath = "backup.json";
  // Two sources share a file name, which forces the second copy to be renamed. The third source
  // does not exist and should be logged and left out, giving four attachments in all: report, dump
  // and two copies.
  state_.filesToAttach.push_back({logs + "\\a\\player.log", ""});
  state_.filesToAttach.push_back({logs + "\\b\\player.log", ""});
  state_.filesToAttach.push_back({logs + "\\missing.log", ""});
  state_.bugReporterAppPath = "reporter.exe";
  state_.orreryCrashFilePath = "orrery.json";
  state_.orrerySessionId = "session-9";
  FillBlock(true);
  Child child(1);

  EXPECT_EQ(Run(child, true), 1);
  // The dump has to come before the termination, because it is taken from the living process. The
  // report JSON is written twice, once before the dump and once after the attachments are handled.
  ExpectInOrder({"[piece] crash file\n", "[piece] backup backup.json\n",
                 "[Timing] OCH started to process crash data: ", "[Timing] Exception data populated: ",
                 "[piece] dialog Demo\n", "[Timing] Mono status acquired: ", "[piece] modules\n",
                 "[piece] progress 20\n", "[Timing] Load modules complete: ", "[piece] walk\n", "[piece] walk\n",
                 "[piece] progress 40\n", "[Timing] Stack walk and crash report generation complete: ",
                 "[piece] json ", "BugReporterCrashReportJson\\CrashReport_report-1.json\n", "writing minidump\n",
                 "[Timing] Minidump collected: ", "[piece] progress 80\n",
                 "TerminateProcess called with exit code 0xc0000005, result: success\n",
                 "[Timing] Parent process terminated: ", "Failed to find file \"" + logs + "\\missing.log\"\n",
                 "[piece] progress 100\n", "[Timing] Completed stack walk and crash report generation: ",
                 "[piece] json ", "[piece] orrery orrery.json\n",
                 "Launching custom bug reporter with command line:\n  reporter.exe ", "[piece] dialog closed\n",
                 "[piece] close\n"});
  EXPECT_TRUE(child.WaitEnded());
  // The process was ended, so it is not also told to continue. Runs that accept the block without
  // terminating do signal the event.
  EXPECT_FALSE(Released());
  // Stage 500 stands for a collected dump and 700 for the terminated parent. A skipped dump gives
  // 600 instead, and a run without termination has no 700.
  EXPECT_EQ(seen_.stages, (std::vector<int>{0, 100, 200, 300, 400, 500, 700, 1000}));
  EXPECT_TRUE(seen_.errors.empty());
  EXPECT_EQ(seen_.totalThreads, 2);
  EXPECT_EQ(seen_.monoStatus, 1);
  EXPECT_EQ(seen_.crashGuid, "report-1");
  ASSERT_EQ(seen_.walked.size(), 2u);
  // The crashed thread is walked first, ahead of the extra one.
  EXPECT_EQ(seen_.walked[0], (uint32_t)child.pid);

  // The hash covers the crashed thread's one frame: the empty end marker is no frame.
  NativeCrash expected;
  Thread crashed;
  crashed.crashed = true;
  StackFrame frame;
  frame.image_uuid = "0123456789ABCDEF0123456789ABCDEF1";
  frame.image_name = "player.exe";
  frame.relative_pc = 0x1234;
  frame.pdb_name = "player.pdb";
  frame.includeInHash = true;
  crashed.AddFrame(frame);
  expected.threads.push_back(crashed);
  EXPECT_EQ(seen_.crashHash, N(ComputeCrashHash(expected)));

  // Attachments: the JSON report, the dump, then each copy (the second under a numbered name).
  std::vector<std::string> folders = CrashFolders();
  ASSERT_EQ(folders.size(), 1u);
  ASSERT_EQ(seen_.attachments.size(), 4u);
  EXPECT_NE(seen_.attachments[0].find("CrashReport_report-1.json"), std::string::npos);
  EXPECT_NE(seen_.attachments[1].find("\\crash.dmp"), std::string::npos);
  EXPECT_NE(seen_.attachments[2].find("\\player.log"), std::string::npos);
  EXPECT_NE(seen_.attachments[3].find("\\player001.log"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(folders[0] + "/crash.dmp"));
  std::ifstream second(folders[0] + "/player001.log");
  std::string text;
  second >> text;
  // Shows that the renamed file holds the second source's content and that the first copy did not
  // take its place.
  EXPECT_EQ(text, "second");

  // The stored report: the template with the walk, the session id and the report id.
  std::vector<WideText> stored = ListStoredReports();
  ASSERT_EQ(stored.size(), 1u);
  StoredReport loaded;
  ASSERT_EQ(LoadReportWithMeta(loaded, stored[0]), 0);
  EXPECT_EQ(loaded.projectId, "proj");
  std::string json = Gunzip(loaded.bytes);
  for (const char* part : {"\"name\":\"Demo\"", "\"client_report_id\":\"report-1\"", "\"orrery_session_id\":\"session-9\"",
                           "\"has_native_crash\":true", "\"image_name\":\"player.exe\"", "\"relative_pc\":4660"})
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
}

// One row per outcome. Result 0 is a finished run without a bug reporter, 1 one that launched it,
// -890 a crash that is not final, -894 a block that fails a check and -895 a block that can't be
// read. The last two kinds leave the event unsignalled and create no crash folder.
TEST_F(PipelineTest, ResultsAndTheBlockChecks) {
  struct Case {
    const char* what;
    std::function<void()> block;
    bool keepIds;
    bool readable;
    bool terminate;
    bool bugReporter;
    int result;
    std::vector<std::string> errors;
    bool released;
    bool folder;
  };
  // Differs from the expected magic by one in the last hex digit, 4884 against 4883. The error
  // word shows the value in decimal, while the log line shows it in hex.
  const uint64_t badMagic = 0x4F76726978434884ull;  // 5725889773562972292
  const Case cases[] = {
      {"final, no bug reporter", [] { FillBlock(true); }, false, true, false, false, 0, {}, true, true},
      {"final, bug reporter", [] { FillBlock(true); }, false, true, false, true, 1, {}, true, true},
      {"not final, with terminate", [] { FillBlock(false); }, false, true, true, false, -890, {}, true, true},
      {"size 2479",
       [] {
         FillBlock(true);
         uint32_t size = 2479;
         memcpy(g_block + kCrashRegionSizeOffset, &size, 4);
       },
       false, true, false, false, -894, {"corrupt_size:2479"}, false, false},
      {"magic",
       [&] {
         FillBlock(true);
         memcpy(g_block, &badMagic, 8);
       },
       false, true, false, false, -894, {"corrupt_magic:5725889773562972292"}, false, false},
      {"process id", [] { FillBlock(true, 1); }, true, true, false, false, -894, {"corrupt_pid"}, false, false},
      {"unreadable", [] { FillBlock(true); }, false, false, false, false, -895, {"read_memory"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Template("{}");
    state_.bugReporterAppPath = c.bugReporter ? "reporter.exe" : "";
    // Must precede the Child, whose fork takes the block as it is at that moment.
    c.block();
    // Only the process id row keeps the ids from the block. There pid 1 stays in place and can't
    // match the child; in the other rows the child writes its own.
    Child child(0, c.keepIds);
    // Address 16 lies in the first page, which a normal process does not have mapped, so the read
    // fails.
    EXPECT_EQ(Run(child, c.readable ? (uint64_t)(uintptr_t)g_block : 16, c.terminate), c.result);
    EXPECT_EQ(seen_.errors, c.errors);
    EXPECT_EQ(Released(), c.released);
    EXPECT_EQ(CrashFolders().size(), c.folder ? 1u : 0u);
    EXPECT_EQ(out_.find("Parent process terminated"), std::string::npos);
    // The crash file is closed on each path, including those that reject the block.
    EXPECT_EQ(out_.find("[piece] close\n") != std::string::npos, true);
    // Holds for the row that asks for termination too, because its crash is not final.
    EXPECT_FALSE(child.Ended());
    // The folder and the recorded data are cleared so that the next row's counts and errors are
    // its own.
    for (const auto& f : CrashFolders()) std::filesystem::remove_all(f);
    seen_ = Seen();
  }
  // A corrupt block says why.
  FillBlock(true);
  memcpy(g_block, &badMagic, 8);
  Child child;
  Run(child);
  EXPECT_NE(out_.find("is corrupt: expected magic '0x4f76726978434883' but got '0x4f76726978434884'\n"),
            std::string::npos);
}

TEST_F(PipelineTest, MinidumpSkippedOrFailed) {
  Template("{}");
  state_.bugReporterAppPath = "reporter.exe";
  FillBlock(true);
  {
    Child child;
    EXPECT_EQ(Run(child, false, true), 1);
    ExpectInOrder({"Skipping minidump collection as requested.\n", "[Timing] Minidump skipped: "});
    // Stage 600 takes the place of 500 when the dump is skipped.
    EXPECT_EQ(seen_.stages, (std::vector<int>{0, 100, 200, 300, 400, 600, 1000}));
    ASSERT_EQ(seen_.attachments.size(), 1u);  // the JSON report only
    EXPECT_EQ(seen_.attachments[0].find("crash.dmp"), std::string::npos);
  }
  for (const auto& f : CrashFolders()) std::filesystem::remove_all(f);
  {
    Child child;
    wincompat::testing::FailCall("MiniDumpWriteDump", 1, ERROR_PARTIAL_COPY);
    EXPECT_EQ(Run(child), 1);
    // The word carries the error as a signed HRESULT: ERROR_PARTIAL_COPY is 299, or 0x12b, which
    // gives 0x8007012b, and that read as a signed 32-bit number is -2147024597. The log prints the
    // same value in hex.
    EXPECT_EQ(seen_.errors, std::vector<std::string>{"gen_minidump:-2147024597"});
    ExpectInOrder({"Failed to generate minidump at '", "\\crash.dmp' (8007012b)\n", "[Timing] Minidump collected: "});
    ASSERT_EQ(CrashFolders().size(), 1u);
    // A failed dump leaves no file behind and is not attached, yet the run still launches the bug
    // reporter.
    EXPECT_FALSE(std::filesystem::exists(CrashFolders()[0] + "/crash.dmp"));
    EXPECT_EQ(seen_.attachments.size(), 1u);
  }
}

TEST_F(PipelineTest, WithoutATemplateOnlyAnEditorRunWalksAndOnlyTheCrashedThread) {
  FillBlock(true);
  {
    // Three threads exist, but outside the editor a missing template means no walk: stage 400 is
    // absent, the thread total stays 0, the hash is 64 '0' characters and no report is stored. The
    // dump is still written.
    Child child(2);
    EXPECT_EQ(Run(child), 0);
    EXPECT_TRUE(seen_.walked.empty());
    EXPECT_EQ(seen_.totalThreads, 0);
    EXPECT_EQ(seen_.stages, (std::vector<int>{0, 100, 200, 300, 500, 1000}));
    EXPECT_EQ(seen_.crashHash, std::string(64, '0'));
    EXPECT_TRUE(ListStoredReports().empty());
    ASSERT_EQ(CrashFolders().size(), 1u) << out_;
    EXPECT_TRUE(std::filesystem::exists(CrashFolders()[0] + "/crash.dmp"));
  }
  state_.isEditor = true;
  seen_ = Seen();
  {
    Child child(2);
    EXPECT_EQ(Run(child), 0);
    EXPECT_EQ(seen_.walked, std::vector<uint32_t>{(uint32_t)child.pid});
    // The total counts all three threads, although only the crashed one was walked.
    EXPECT_EQ(seen_.totalThreads, 3);
    EXPECT_EQ(seen_.stages, (std::vector<int>{0, 100, 200, 300, 400, 500, 1000}));
    EXPECT_EQ(ListStoredReports().size(), 1u);
  }
}

TEST_F(PipelineTest, FailuresGoOnAndKeepTheFiveNewestWords) {
  Template("{}");
  // Makes nearly each step fail in one run, to show that none of the failures stops the steps
  // after it.
  walkThrows_ = true;
  // A file where the folders would go.
  std::ofstream(dir_ + "/blocked") << "x";
  // Both the configured report folder and TMP lie below a plain file, so neither can be created
  // and there is no usable folder to fall back on.
  state_.crashReportPath = win_ + "\\blocked\\reports";
  setenv("TMP", (win_ + "\\blocked\\temp\\").c_str(), 1);
  state_.bugReporterAppPath = "reporter.exe";
  state_.filesToAttach.push_back({win_ + "\\logs.txt", ""});
  std::ofstream(dir_ + "/logs.txt") << "x";
  FillBlock(true);
  Child child;
  wincompat::testing::FailCall("GetModuleFileNameExW", 1, ERROR_ACCESS_DENIED);
  wincompat::testing::FailCall("TerminateProcess", 1, ERROR_ACCESS_DENIED);
  wincompat::testing::FailCall("CreateProcessW", 1, ERROR_FILE_NOT_FOUND);
  // A bug reporter that fails to launch gives the same result as having none configured.
  EXPECT_EQ(Run(child, true), 0);
  // The words appear in the order the failures happened. The dump's code is not injected:
  // -2147024893 is 0x80070003, path not found, which follows from the missing folder. The folder
  // failure itself appears in the log but not in this list.
  EXPECT_EQ(seen_.errors, (std::vector<std::string>{"get_proc_filename:5", "stack_walk", "gen_minidump:-2147024893",
                                                    "terminate_process:5", "bug_reporter_launch:2"}));
  ExpectInOrder({"Couldn't create crash dump directory: ", "Failed to get process file name for PID ",
                 "Exception 0xE06D7363 during stack walk\n", "Exception encountered during stack walk of thread ",
                 "TerminateProcess failed with exit code 0xc0000005, error: 5\n",
                 "Failed to copy \"" + win_ + "\\logs.txt\" to crash report folder at \"",
                 "Failed to launch bug reporter: \"reporter.exe\" (error 2)\n"});
  // A copy that failed keeps its source as the attachment.
  ASSERT_FALSE(seen_.attachments.empty());
  EXPECT_EQ(seen_.attachments.back(), win_ + "\\logs.txt");
  EXPECT_FALSE(child.Ended());
}

TEST_F(PipelineTest, MonoStatusFromTheRuntimeLibraryPath) {
  std::ofstream(dir_ + "/mono.dll") << "not a library";
  // The stand-in runtime, as "runtime.dll" (the layer loads it as "runtime.so").
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink does not add a terminating zero, so the string is built from the returned length, and
  // a failed call gives an empty one.
  std::string bin(self, n > 0 ? (size_t)n : 0);
  // The fake library must sit in the same folder as the test program.
  std::filesystem::copy_file(bin.substr(0, bin.rfind('/') + 1) + "ovrix_fake_mono.so", dir_ + "/runtime.so");
  std::ofstream(dir_ + "/runtime.dll") << "";
  const std::pair<std::string, int> cases[] = {{"", 1},
                                               {win_ + "\\mono.dll", 2},
                                               {win_ + "\\missing\\mono.dll", 3},
                                               {win_ + "\\runtime.dll", 0},
                                               {"runtime.dll", 3}};  // only an absolute path is loaded
  // Filling it once is enough for all the rows, since each child changes only its own copy.
  FillBlock(true);
  for (const auto& c : cases) {
    state_.monoPath = c.first;
    Child child;
    Run(child);
    EXPECT_EQ(seen_.monoStatus, c.second) << c.first;
  }
  EXPECT_STREQ(GetStageName(999), "Unknown stage");
}

}  // namespace

namespace {

TEST_F(PipelineTest, EditorCrashKeepsTheAnalyticsFileAndTheBugReporterCopy) {
  CrashPieces().crashFile = [](CrashHandlerState& state) { return std::make_unique<AnalyticsCrashFile>(state); };
  Template("{\"client_report_id\":\"report-2\"}");
  state_.isEditor = true;
  // A header line followed by a JSON event whose value is null. The run is expected to replace
  // that null with the crash details as a string.
  state_.analyticsCrashEventString = "HEADER\n{\"msg\":{\"eventData\":{\"key\":\"CrashDetails\",\"value\":null}}}";
  state_.analyticsCrashFilePath = win_ + "\\temp\\OvrixKVTCrashes\\kvt.json";
  state_.analyticsCrashBackupFilePath = win_ + "\\backup\\kvt.json";
  FillBlock(true);
  Child child(1);
  EXPECT_EQ(Run(child), 0);

  auto read = [](const std::string& host) {
    // Binary mode keeps the comparisons exact to the byte. A missing file reads as an empty
    // string, which the header check below would catch.
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string text = read(dir_ + "/temp/OvrixKVTCrashes/kvt.json");
  EXPECT_EQ(read(dir_ + "/backup/kvt.json"), text);
  ASSERT_EQ(text.rfind("HEADER\n{", 0), 0u) << out_;
  rapidjson::Document event;
  // Skips the 7 characters of "HEADER" and its newline, leaving only the JSON.
  event.Parse(text.c_str() + 7);
  ASSERT_TRUE(event.IsObject());
  const rapidjson::Value& value = event["msg"]["eventData"]["value"];
  ASSERT_TRUE(value.IsString());
  KVTCrashDetails stored;
  // The value is JSON inside a JSON string, so it takes a second parse to get the details back.
  ASSERT_TRUE(stored.FromJSON(value.GetString()));
  EXPECT_TRUE(stored.is_hashed);
  EXPECT_EQ(stored.crash_guid, "report-2");
  EXPECT_EQ(stored.debug_hint, "Completed stack walk and crash report generation");
  // The child has two threads, but the stored details list only the crashed one.
  ASSERT_EQ(stored.threads_hashed.size(), 1u);
  EXPECT_EQ(stored.threads_hashed[0].thread_id, (uint32_t)child.pid);
  ASSERT_EQ(stored.threads_hashed[0].stacktrace.size(), 1u);
  // The analytics details hold the absolute address, where the stored report uses the offset
  // within the image.
  EXPECT_EQ(stored.threads_hashed[0].stacktrace[0].instruction_addr, 0x140001234u);
  ASSERT_EQ(stored.modules_hashed.size(), 1u);
  EXPECT_EQ(stored.modules_hashed[0].debug_id, "0123456789ABCDEF0123456789ABCDEF1");
  EXPECT_EQ(stored.modules_hashed[0].debug_file.size(), 64u);  // the hash of "player.pdb"
  EXPECT_FALSE(stored.stage_timings.empty());

  const std::string copy = read(dir_ + "/temp/BugReporterCrashReportJson/CrashReport_report-2.json");
  // The bug reporter's copy is written unhashed, so the same pdb that appears as a 64-character
  // hash in the analytics file is readable here. It is written even though no bug reporter is
  // configured.
  EXPECT_EQ(copy.rfind("{\"is_hashed\":false,", 0), 0u);
  EXPECT_NE(copy.find("\"debug_file\":\"player.pdb\""), std::string::npos);
}

}  // namespace
