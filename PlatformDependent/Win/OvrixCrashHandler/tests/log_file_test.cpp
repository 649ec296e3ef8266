// The handler log file on the platform layer's file model.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "CrashHandler.h"
#include "FileLogSink.h"
#include "host/FakePlayer.h"
#include "wincompat/testing.h"
#include "wincompat/testing_files.h"

namespace wincompat::detail {
// Declared by hand, so it must match the definition's signature or the link fails. It lets a test
// replace the command line that the handler reads.
void SetProcessArguments(int argc, char** argv);
}

namespace {

WideText W(const std::string& text) { return Utf8ToWide(text); }

// Maps the Windows path to its place on the host and reads it there. A file that cannot be opened
// gives an empty string, so tests that expect text fail on it too.
std::string ReadHost(const std::string& windowsPath) {
  std::ifstream in(wincompat::testing::HostPath(windowsPath));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True for folders as well as files, which the check on the folder named like a log relies on.
bool Exists(const std::string& windowsPath) {
  return GetFileAttributesW(W(windowsPath).c_str()) != INVALID_FILE_ATTRIBUTES;
}

class LogFileTest : public ::testing::Test {
 protected:
  // Environment variables outlive a test within one process, so the log folder setting is cleared
  // here and each test starts from the default.
  void SetUp() override {
    root_ = "C:\\logs_" + std::to_string(GetCurrentProcessId());
    setenv("TMP", (root_ + "\\temp").c_str(), 1);
    SHCreateDirectoryExW(nullptr, W(root_ + "\\temp").c_str(), nullptr);
    unsetenv("OVRIX_CRASH_HANDLER_LOGS_DIR");
  }
  std::string root_;
};

TEST_F(LogFileTest, FolderFromTheEnvironmentOrTheTemporaryFolder) {
  struct Case {
    size_t length;
    bool used;
  };
  // The limit sits between 259 and 260 characters, since MAX_PATH is 260 with the closing NUL. A
  // setting that is too long is ignored as a whole, not cut.
  for (const Case& c : {Case{0, false}, Case{40, true}, Case{259, true}, Case{260, false}, Case{300, false}}) {
    // The loop pads the folder to the exact length. It puts a separator wherever the size is a
    // multiple of 50, so no single folder name grows beyond what a file system takes. For 259 the
    // separators fall at 50, 100, 150, 200 and 250.
    std::string folder = root_ + "\\e";
    while (folder.size() < c.length) folder += folder.size() % 50 == 0 ? '\\' : 'd';
    if (c.length) setenv("OVRIX_CRASH_HANDLER_LOGS_DIR", folder.c_str(), 1);
    else unsetenv("OVRIX_CRASH_HANDLER_LOGS_DIR");
    FileLogSink sink("attach");
    std::string expected = c.used ? folder : root_ + "\\temp\\OvrixCrashHandlerLogs";
    EXPECT_EQ(WideToUtf8(sink.Folder()), expected) << c.length;
    // The folder is made with its missing parents, so the file opens, unless the whole path is
    // too long for a path without the long-path prefix.
    EXPECT_EQ(sink.IsOpen(), sink.Path().size() < MAX_PATH) << c.length;
    std::string name = WideToUtf8(sink.Path()).substr(expected.size());
    std::string prefix = "\\OvrixCrashHandler_attach_" + std::to_string(GetCurrentProcessId()) + "_";
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    // Just the length of the rest is pinned, not its characters.
    EXPECT_EQ(name.size(), prefix.size() + 20 + 4) << name;
  }
}

// The folder's missing parents are made, whichever separators the setting uses.
TEST_F(LogFileTest, MissingParentsOfTheFolderAreMade) {
  // The tails cover backslashes, slashes and a mix of both, each with folders that do not exist
  // yet.
  for (const char* tail : {"\\a\\b\\c", "/d/e/f", "\\g/h\\i"}) {
    setenv("OVRIX_CRASH_HANDLER_LOGS_DIR", (root_ + tail).c_str(), 1);
    FileLogSink sink("attach");
    EXPECT_TRUE(sink.IsOpen()) << tail;
    EXPECT_EQ(GetFileAttributesW(sink.Folder().c_str()) & FILE_ATTRIBUTE_DIRECTORY, (DWORD)FILE_ATTRIBUTE_DIRECTORY);
  }
}

TEST_F(LogFileTest, LinesGoToTheFileWhichIsDeletedUnlessKept) {
  setenv("OVRIX_CRASH_HANDLER_LOGS_DIR", (root_ + "\\keep").c_str(), 1);
  std::string dropped, kept;
  {
    // Constructing the sink is enough to route LogPrintf into its file, and leaving the scope
    // closes and deletes that file.
    FileLogSink sink("upload");
    dropped = WideToUtf8(sink.Path());
    LogPrintf("line %d\n", 1);
    // Read while the sink is still open, so a line must have reached the file by the time
    // LogPrintf returns.
    EXPECT_EQ(ReadHost(dropped), "line 1\n");
  }
  EXPECT_FALSE(Exists(dropped));
  {
    FileLogSink sink("upload");
    kept = WideToUtf8(sink.Path());
    LogPrintf("line %d\n", 2);
    // A static call that takes no sink: it acts on the one installed now, so it must come before
    // the scope ends.
    FileLogSink::KeepInstalledLog();
  }
  ASSERT_TRUE(Exists(kept));
  EXPECT_EQ(ReadHost(kept), "line 2\n");
  // The hook is gone with the sink.
  LogPrintf("after\n");
  EXPECT_EQ(ReadHost(kept), "line 2\n");
}

TEST_F(LogFileTest, OldLogFilesAreDeleted) {
  std::string folder = root_ + "\\old";
  setenv("OVRIX_CRASH_HANDLER_LOGS_DIR", folder.c_str(), 1);
  // A folder whose name fits the log pattern must survive the cleanup. This call also makes the
  // parent folder that the files below are written into.
  SHCreateDirectoryExW(nullptr, W(folder + "\\OvrixCrashHandler_dir.log").c_str(), nullptr);
  SHCreateDirectoryExW(nullptr, W(folder + "\\sub").c_str(), nullptr);
  struct Case {
    std::string name;
    time_t age;
    bool remains;
  };
  // The limit is one day, 86400 seconds: an age of 86401 goes, 86340 stays. The name is matched
  // without regard to case, other prefixes are left alone, and subfolders are not searched.
  const Case cases[] = {{"OvrixCrashHandler_a.log", 86401, false},
                        {"OvrixCrashHandler_b.log", 86400 - 60, true},
                        {"ovrixcrashhandler_c.LOG", 90000, false},
                        {"Other_d.log", 90000, true},
                        {"sub\\OvrixCrashHandler_e.log", 90000, true}};
  time_t now = time(nullptr);
  for (const auto& c : cases) {
    std::string path = folder + "\\" + c.name;
    // The unnamed stream closes at the end of this statement. The age has to be set after that,
    // because a later write would renew the file's time.
    std::ofstream(wincompat::testing::HostPath(path)) << "old";
    utimbuf times{now - c.age, now - c.age};
    ASSERT_EQ(utime(wincompat::testing::HostPath(path).c_str(), &times), 0);
  }
  // The cleanup runs while the sink is being constructed, so the results can be checked right
  // after.
  FileLogSink sink("attach");
  for (const auto& c : cases) EXPECT_EQ(Exists(folder + "\\" + c.name), c.remains) << c.name;
  EXPECT_TRUE(Exists(folder + "\\OvrixCrashHandler_dir.log"));
}

// As a real second process: the file stays only after a crash signal.
TEST_F(LogFileTest, AttachRunKeepsItsLogOnlyAfterACrashSignal) {
  std::string folder = root_ + "\\runs";
  setenv("OVRIX_CRASH_HANDLER_LOGS_DIR", folder.c_str(), 1);
  // Hands this process's sandbox root to the second process through the environment, so that the
  // log it writes can be found from here.
  setenv("WINCOMPAT_SANDBOX", wincompat::testing::SandboxRoot().c_str(), 1);
  const std::vector<std::string> withLog = {"--arg", "--attach", "--arg", "{pid}", "--arg", "{addr}",
                                            "--arg", "--enable-file-log"};
  auto quiet = host::RunFakePlayer(withLog, {"close-pipe", "wait-handler"});
  EXPECT_EQ(quiet.handlerExit, 0) << quiet.output;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(W(folder + "\\OvrixCrashHandler_*.log").c_str(), &entry);
  // The first run ends with exit code 0 and leaves no log. The file found after the second run
  // must therefore come from that run.
  EXPECT_EQ(find, INVALID_HANDLE_VALUE);
  if (find != INVALID_HANDLE_VALUE) FindClose(find);

  // Same arguments as before; the crash signal ahead of closing the pipe is the one difference.
  auto crashed = host::RunFakePlayer(withLog, {"crash", "close-pipe", "wait-handler"});
  EXPECT_EQ(crashed.handlerExit, 0) << crashed.output;
  find = FindFirstFileW(W(folder + "\\OvrixCrashHandler_attach_*.log").c_str(), &entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << crashed.output;
  std::string text = ReadHost(folder + "\\" + WideToUtf8(entry.cFileName));
  FindClose(find);
  EXPECT_NE(text.find("[Timing] Completed stack walk and crash report generation: "), std::string::npos) << text;
}

// The mode word comes from a plain search of the raw command line: "--attach" inside a path names
// the log "attach" while the handler runs upload mode.
TEST_F(LogFileTest, ModeWordFromTheRawCommandLine) {
  std::string folder = root_ + "\\mode";
  setenv("OVRIX_CRASH_HANDLER_LOGS_DIR", folder.c_str(), 1);
  std::vector<std::string> args = {"/bin/OvrixCrashHandler64", "C:\\x--attach\\y", "--enable-file-log"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until
  // CrashHandlerMain has returned.
  for (auto& a : args) argv.push_back(a.data());
  wincompat::detail::SetProcessArguments((int)argv.size(), argv.data());
  // The file would be deleted at the end of the run; here it cannot be.
  wincompat::testing::FailCall("DeleteFileW", 0, ERROR_ACCESS_DENIED);
  wincompat::testing::CaptureStdout();
  // The report count is printed by upload mode, so finding it both on stdout and in a log named
  // "attach" shows that the name and the mode are decided separately.
  EXPECT_EQ(CrashHandlerMain(), 0);
  std::string out = wincompat::testing::TakeStdout();
  wincompat::testing::ClearFailures();
  EXPECT_NE(out.find("Found 0 potential reports:\n"), std::string::npos) << out;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(W(folder + "\\OvrixCrashHandler_attach_*.log").c_str(), &entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
  EXPECT_NE(ReadHost(folder + "\\" + WideToUtf8(entry.cFileName)).find("Found 0 potential reports:\n"),
            std::string::npos);
}

}  // namespace
