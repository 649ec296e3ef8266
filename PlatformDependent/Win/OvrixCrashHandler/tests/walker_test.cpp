// The stack walker: real walks of the fake player's threads (libdw unwinding, ELF symbols and
// DWARF lines), scripted walks for the walker's own rules, and the own-stack unwind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CrashStackWalker.h"
#include "host/FakePlayer.h"
#include "wincompat/dbghelp_testing.h"
#include "wincompat/testing.h"
#include "wincompat/testing_files.h"

// POSIX leaves the declaration of environ to the program; the spawned players get this process's
// environment through it.
extern char** environ;

namespace {

using wincompat::testing::DbgHelpScript;
using wincompat::testing::ScriptedFrame;

// A copy of one listener entry. The texts become strings of their own, so a test can look at them
// after the walk has moved on.
struct RecordedFrame {
  int kind;
  uint64_t address;
  std::string name, file, module, loadedImage, debugId, pdbPath;
  uint32_t line;
  uint64_t imageBase;
  // Kept as a pointer, since a test must be able to tell a null type from an empty text.
  const char* symbolType;
};

// Keeps every listener call, in order.
class Recorder : public CallstackListener {
 public:
  // An error goes into two lists: "calls" shows its place among the entries, "errors" keeps its
  // message and address.
  void OnError(const char* operation, const char* message, uint64_t address) override {
    calls.push_back(std::string("error ") + operation);
    errors.push_back({operation, message, address});
  }
  // All text runs together into one string, which the tests search for parts.
  void OnOutput(const char* text) override { output += text; }
  void OnCallstackEntry(int kind, const CallstackFrame& f) override {
    calls.push_back("entry " + std::to_string(kind));
    frames.push_back({kind, f.address, f.name, f.lineFileName, f.moduleName, f.loadedImageName, f.debugId, f.pdbPath,
                      f.lineNumber, f.imageBase, f.symbolTypeText});
  }
  // Thread begin and end belong to the interface but leave no record.
  void OnThreadBegin(uint32_t, const EngineString&, bool) override {}
  void OnThreadEnd() override {}

  struct Error {
    std::string operation, message;
    uint64_t address;
  };
  std::vector<std::string> calls;
  std::vector<Error> errors;
  std::vector<RecordedFrame> frames;
  std::string output;
};

// A fake player that waits with blocked threads and has no crash handler of its own.
class PlayerChild {
 public:
  // Starts the player with the wanted number of extra threads and returns once they are all
  // visible or about ten seconds of waiting (2000 * 5 ms) are over. A test that depends on the
  // count must check it.
  explicit PlayerChild(int threads) {
    const std::string player = host::FakePlayerPath();
    std::vector<std::string> args = {player, "--handler", "/bin/true", "--", "threads:" + std::to_string(threads),
                                     "sleep:600000"};
    std::vector<char*> argv;
    // argv points into the strings of "args", which therefore must stay unchanged until
    // posix_spawn has returned. The list has to end in a null pointer.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The player's standard output is discarded so that it does not mix with the test's own.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, player.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    process_ = OpenProcess(PROCESS_ALL_ACCESS, FALSE, (DWORD)pid_);
    // Waits (generously) until every thread has started.
    for (int i = 0; i < 2000 && Threads().size() < (size_t)threads + 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The player would sleep for ten minutes, so it is killed and then waited for; without the wait
  // it would remain as a zombie.
  ~PlayerChild() {
    for (HANDLE t : opened_) CloseHandle(t);
    if (process_) CloseHandle(process_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  HANDLE Process() const { return process_; }
  DWORD Pid() const { return (DWORD)pid_; }
  // The player's threads, its main thread first.
  std::vector<HANDLE> Threads() {
    // Every call opens new handles, also those made while the constructor waits. They belong to
    // this object and are closed in its destructor, so callers must not close them and must not
    // use them after it.
    std::vector<HANDLE> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 e;
    // Thread32First fails unless the size is filled in beforehand.
    e.dwSize = sizeof e;
    for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
      // The snapshot lists the threads of the whole system, whatever process is asked for, so the
      // others are sorted out here.
      if (e.th32OwnerProcessID != (DWORD)pid_) continue;
      // Walking another thread means suspending it and reading its registers, which is what these
      // rights allow.
      HANDLE t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, e.th32ThreadID);
      opened_.push_back(t);
      out.push_back(t);
    }
    CloseHandle(snap);
    return out;
  }

 private:
  pid_t pid_ = 0;
  HANDLE process_ = nullptr;
  std::vector<HANDLE> opened_;
};

// True if one single frame has the function, the file, a line, the right module and a plausible
// debug ID. The ID must be longer than 32 characters because the age follows the 32 hex digits of
// the GUID.
bool HasFrame(const Recorder& r, const std::string& function, const std::string& file) {
  for (const auto& f : r.frames)
    if (f.name.find(function) != std::string::npos && f.file.find(file) != std::string::npos && f.line > 0 &&
        f.module == "ovrix_fake_player" && f.imageBase != 0 && f.address > f.imageBase &&
        strlen(f.debugId.c_str()) > 32)
      return true;
  return false;
}

TEST(RealWalkTest, BlockedThreadsThroughKnownFunctionsWithFileAndLine) {
  PlayerChild child(2);
  ASSERT_NE(child.Process(), nullptr);
  CrashStackWalker walker(child.Process(), child.Pid());
  Recorder recorder;
  walker.SetListener(&recorder);
  ASSERT_TRUE(walker.LoadModules(false)) << recorder.output;
  EXPECT_NE(recorder.output.find("ovrix_fake_player"), std::string::npos) << recorder.output;
  std::vector<HANDLE> threads = child.Threads();
  // Two extra threads and the main one. The loop below relies on the main thread being first.
  ASSERT_EQ(threads.size(), 3u);
  // A thread may still be on its way into its wait: each walk is repeated until it shows it.
  for (size_t i = 0; i < threads.size(); ++i) {
    const char* function = i == 0 ? "main" : "WaitForEver";
    bool seen = false;
    for (int attempt = 0; attempt < 200 && !seen; ++attempt) {
      // Cleared before each attempt, so the frame has to be in one complete walk and not in the
      // remains of an earlier one. The printed output is not cleared.
      recorder.frames.clear();
      EXPECT_TRUE(walker.WalkThread(threads[i]));
      seen = HasFrame(recorder, function, "host/player/");
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << function << "\n" << recorder.output;
    ASSERT_FALSE(recorder.frames.empty());
    EXPECT_EQ(recorder.frames[0].kind, kCallstackFirstEntry);
    // The frame text carries the same names and lines.
    EXPECT_NE(recorder.output.find("FakePlayerMain.cpp:"), std::string::npos);
  }
}

// The crashed player's faulting thread, walked while its fault handler waits for the handler:
// through the handler and the signal frame to the faulting instruction and on to main.
TEST(RealWalkTest, CrashedThreadThroughTheFaultToMain) {
  const std::string player = host::FakePlayerPath();
  std::vector<std::string> args = {player, "--handler", "/bin/true", "--", "threads:1", "fault:null-write"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // The player reports its fault on standard output, and the pipe brings that line here.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child has no use for the reading end.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, player.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the writing end must be closed. Otherwise fgets would never see the end
  // of the pipe if the player died without printing the line, and the test would hang.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  unsigned tid = 0, code = 0;
  unsigned long long faultAddress = 0;
  char line[256];
  // Other lines are skipped: they do not match the format and leave tid at 0. The loop ends with
  // the fault line or with the end of the output.
  while (!tid && fgets(line, sizeof line, f))
    sscanf(line, "player: fault tid %u code 0x%X at 0x%llx", &tid, &code, &faultAddress);
  ASSERT_NE(tid, 0u);
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, (DWORD)pid);
  HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, tid);
  {
    // The walker lives in a block of its own so that it is gone before the process and thread
    // handles it was given are closed.
    CrashStackWalker walker(process, (DWORD)pid);
    Recorder recorder;
    walker.SetListener(&recorder);
    ASSERT_TRUE(walker.LoadModules(false));
    EXPECT_TRUE(walker.WalkThread(thread));
    std::string names;
    // Collects the landmarks in stack order, innermost first. Comparing the whole list then
    // demands that each appears exactly once and in this order.
    std::vector<std::string> known;
    for (const auto& fr : recorder.frames) {
      names += fr.name + " @ " + fr.file + "\n";
      const bool ours = fr.file.find("host/player/") != std::string::npos && fr.line > 0;
      if (ours && fr.name.find("OnFault(") != std::string::npos) known.push_back("OnFault");
      // This is the C library's return stub for signal handlers. It has no source line in the
      // player, so the name alone decides.
      if (fr.name == "__restore_rt") known.push_back("signal frame");
      // "Fault(" is also part of "OnFault(", so the address has to match the reported one. That
      // ties the frame to the faulting instruction itself.
      if (ours && fr.address == faultAddress && fr.name.find("Fault(") != std::string::npos) known.push_back("fault");
      if (ours && fr.name == "main") known.push_back("main");
    }
    EXPECT_EQ(known, (std::vector<std::string>{"OnFault", "signal frame", "fault", "main"})) << names;
  }
  CloseHandle(thread);
  CloseHandle(process);
  // The player is still held in its fault handler and would not end by itself.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  fclose(f);
}

// Scripted walks run on a real child's threads (for suspension and contexts) with the frames,
// modules and symbols the test gives.
class ScriptedWalkTest : public ::testing::Test {
 protected:
  // Describes two modules and two symbols. Game covers 0x10000 to 0x10FFF with a named range at
  // 0x10100; Broken sits at 0x40000 and fails its information query. Addresses such as 0x20000
  // belong to neither.
  void SetUp() override {
    wincompat::testing::ScriptedModule a;
    a.imagePath = "C:\\Game\\Game.exe";
    a.base = 0x10000;
    a.size = 0x1000;
    // The first three GUID fields are stored with their low byte first: 78 56 34 12 is read as
    // 12345678. The last eight bytes are read in order.
    const uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56, 1, 2, 3, 4, 5, 6, 7, 8};
    memcpy(a.guid, guid, 16);
    a.age = 0x1A;
    a.pdbPath = "C:\\build\\Game.pdb";
    wincompat::testing::ScriptedModule broken;
    broken.imagePath = "C:\\Game\\Broken.dll";
    broken.base = 0x40000;
    broken.size = 0x1000;
    broken.infoFails = true;
    script_.modules = {a, broken};
    wincompat::testing::ScriptedSymbol bar;
    bar.address = 0x10100;
    bar.size = 0x100;
    bar.name = "_ZN3Foo3barEi";
    bar.file = "C:\\src\\foo.cpp";
    bar.line = 12;
    wincompat::testing::ScriptedSymbol late;
    late.address = 0x10400;
    late.size = 0x10;
    late.name = "LateSymbol";
    // Hidden until the modules have been loaded a second time, like a symbol of a module that
    // arrived after the first load.
    late.onlyAfterReload = true;
    script_.symbols = {bar, late};
  }
  // The script and the hidden exports apply to the whole process and would reach later tests,
  // which walk real stacks.
  void TearDown() override {
    wincompat::testing::ClearDbgHelpScript();
    wincompat::testing::ShowAllExports();
  }
  // Each frame pairs its own address with the one it returns to. The script is installed before
  // the walker is made, so that the walker's loading already sees it.
  void Walk(const std::vector<ScriptedFrame>& frames) {
    script_.stacks[0] = frames;
    wincompat::testing::ScriptDbgHelp(script_);
    walker_.reset(new CrashStackWalker(child_.Process(), child_.Pid()));
    walker_->SetListener(&recorder_);
    walker_->LoadModules(false);
    // Drops what loading the modules reported, so the tests see the walk alone. The assignment
    // keeps the object in place, and the listener pointer given to the walker stays valid.
    recorder_ = Recorder();
    walked_ = walker_->WalkThread(child_.Threads()[0]);
  }
  // No extra threads: the main thread is the one that Walk uses.
  PlayerChild child_{0};
  DbgHelpScript script_;
  std::unique_ptr<CrashStackWalker> walker_;
  Recorder recorder_;
  bool walked_ = false;
};

TEST_F(ScriptedWalkTest, FramesReachTheListenerInOrderWithTheirRecords) {
  // 0x10180 lies within Foo::bar, which spans 0x10100 to 0x101FF; 0x20000 lies outside both
  // modules.
  Walk({{0x10180, 0x20000}, {0x20000, 0}});
  ASSERT_TRUE(walked_);
  ASSERT_EQ(recorder_.frames.size(), 2u);
  const RecordedFrame& f = recorder_.frames[0];
  EXPECT_EQ(f.kind, kCallstackFirstEntry);
  EXPECT_EQ(f.name, "Foo::bar(int)");  // the complete undecorated name wins
  EXPECT_EQ(f.file, "C:\\src\\foo.cpp");
  EXPECT_EQ(f.line, 12u);
  EXPECT_EQ(f.module, "Game");
  EXPECT_EQ(f.imageBase, 0x10000u);
  EXPECT_EQ(f.loadedImage, "C:\\Game\\Game.exe");
  EXPECT_EQ(f.pdbPath, "C:\\build\\Game.pdb");
  // The GUID fields in hex, followed by the age 0x1A without padding.
  EXPECT_EQ(f.debugId, "123456781234567801020304050607081a");
  EXPECT_STREQ(f.symbolType, "PDB");
  // Outside every module: no symbol, no module, and errors with the system's text.
  const RecordedFrame& g = recorder_.frames[1];
  EXPECT_EQ(g.kind, kCallstackNextEntry);
  EXPECT_EQ(g.name, "(function-name not available)");
  EXPECT_EQ(g.module, "(<unknown>)");
  EXPECT_EQ(g.imageBase, 0u);
  // The errors of a frame come before its entry, since the entry is passed on once all queries for
  // it are done.
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"entry 0", "error SymGetSymFromAddr64",
                                                        "error SymGetModuleInfo64", "entry 1"}));
  ASSERT_FALSE(recorder_.errors.empty());
  EXPECT_EQ(recorder_.errors[0].address, 0x20000u);
  EXPECT_EQ(recorder_.errors[0].message.back(), '.');
  EXPECT_NE(recorder_.output.find("0x0000000000010180 (Game) [C:\\src\\foo.cpp:12] Foo::bar(int) \n"), std::string::npos)
      << recorder_.output;
}

// A frame whose module query fails keeps neither the image base nor the symbol type of the frame
// before it.
TEST_F(ScriptedWalkTest, FailedModuleQueryClearsImageBaseAndSymbolType) {
  // 0x40010 is inside Broken.dll, whose information query fails. The first frame fills the values
  // in, so stale ones would show in the second.
  Walk({{0x10180, 0x40010}, {0x40010, 0}});
  ASSERT_EQ(recorder_.frames.size(), 2u);
  EXPECT_EQ(recorder_.frames[0].imageBase, 0x10000u);
  EXPECT_EQ(recorder_.frames[1].imageBase, 0u);
  EXPECT_EQ(recorder_.frames[1].symbolType, nullptr);
}

TEST_F(ScriptedWalkTest, StackShapes) {
  struct Case {
    const char* what;
    std::vector<ScriptedFrame> frames;
    size_t recorded;
    bool endless;
  };
  // From the second frame on, each one returns to its own address, as in a damaged stack that
  // never ends.
  std::vector<ScriptedFrame> repeating(1, {0x10180, 0x10190});
  repeating.insert(repeating.end(), 1500, {0x10190, 0x10190});
  std::vector<ScriptedFrame> deep;
  // The addresses alternate between 0x10100 and 0x10104. No frame returns to itself, so the repeat
  // rule does not apply and the overall limit is what stops the walk.
  for (uint64_t i = 0; i < 2000; ++i) deep.push_back({0x10100 + (i % 2) * 4, 0x10100 + ((i + 1) % 2) * 4});
  // The zero address in the middle is left out, but the walk goes on behind it: three scripted
  // frames give two entries. The repeating stack gives its first frame and 1001 repeats, then the
  // error.
  const Case cases[] = {
      {"a zero program counter is skipped", {{0x10180, 0}, {0, 0x10190}, {0x10190, 0}}, 2, false},
      {"a run of repeats keeps its first 1001", repeating, 1 + 1001, true},
      {"at most 1024 frames", deep, 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Walk(c.frames);
    EXPECT_EQ(recorder_.frames.size(), c.recorded);
    bool endless = false;
    for (const auto& e : recorder_.errors) endless |= e.operation == "Endless Callstack!" && e.address == 0x10190;
    EXPECT_EQ(endless, c.endless);
    for (const auto& f : recorder_.frames) EXPECT_NE(f.address, 0u);
  }
}

TEST_F(ScriptedWalkTest, NoFrameGivesOneEndMarker) {
  // A walk without any frame still sends one entry, with the last-entry kind and address 0, so a
  // listener is told that the stack ended.
  Walk({});
  ASSERT_EQ(recorder_.frames.size(), 1u);
  EXPECT_EQ(recorder_.frames[0].kind, kCallstackLastEntry);
  EXPECT_EQ(recorder_.frames[0].address, 0u);
}

// The first frame without a symbol reloads the modules once in a pass (a symbol of a module
// loaded since then is found on the second attempt); a module generation seen once is not
// reloaded for again.
TEST_F(ScriptedWalkTest, OneForcedReloadPerPass) {
  // This test keeps one walker over several passes, which Walk cannot do because it makes a new
  // one each time. Two further frames without a symbol follow the first, and they must not cause
  // more reloads.
  script_.stacks[0] = {{0x10400, 0x20000}, {0x20000, 0x20010}, {0x20010, 0}};
  wincompat::testing::ScriptDbgHelp(script_);
  CrashStackWalker walker(child_.Process(), child_.Pid());
  Recorder recorder;
  walker.SetListener(&recorder);
  ASSERT_TRUE(walker.LoadModules(false));
  HANDLE thread = child_.Threads()[0];
  for (int pass = 0; pass < 2; ++pass) {
    // SymInitialize is called once per load, so its call count stands for the number of reloads.
    const uint64_t before = wincompat::testing::CallCount("SymInitialize");
    recorder.frames.clear();
    ASSERT_TRUE(walker.WalkThread(thread));
    EXPECT_EQ(wincompat::testing::CallCount("SymInitialize") - before, 1u);
    ASSERT_EQ(recorder.frames.size(), 3u);
    EXPECT_EQ(recorder.frames[0].name, "LateSymbol");
  }
  // With a generation set, the walker remembers that it has reloaded for it. Two walks together
  // therefore cost one reload, where the passes above cost one each.
  walker.moduleGeneration = 7;
  const uint64_t before = wincompat::testing::CallCount("SymInitialize");
  walker.WalkThread(thread);
  walker.WalkThread(thread);
  EXPECT_EQ(wincompat::testing::CallCount("SymInitialize") - before, 1u);
}

TEST_F(ScriptedWalkTest, ModulesFromPsapiBeyondItsFirstBuffer) {
  script_.modules.clear();
  for (uint64_t i = 0; i < 1100; ++i) {
    wincompat::testing::ScriptedModule m;
    m.imagePath = "C:\\Game\\m" + std::to_string(i) + ".dll";
    // The bases are 0x10000 apart, so module 1099 (0x44B) lands at 0x1000000 + 0x44B0000 =
    // 0x54B0000, the address looked for at the end.
    m.base = 0x1000000 + i * 0x10000;
    m.size = 0x1000;
    script_.modules.push_back(m);
  }
  wincompat::testing::ScriptDbgHelp(script_);
  wincompat::testing::HideExport("Module32First");  // no tool-help module list
  CrashStackWalker walker(child_.Process(), child_.Pid());
  Recorder recorder;
  walker.SetListener(&recorder);
  ASSERT_TRUE(walker.LoadModules(false));
  size_t loaded = 0;
  // Loading prints one "SymType" per module, so counting the word counts the modules. The last one
  // is also checked by name, because a list cut at a buffer's end would lose that one first.
  for (size_t at = recorder.output.find("SymType"); at != std::string::npos; at = recorder.output.find("SymType", at + 1))
    ++loaded;
  EXPECT_EQ(loaded, 1100u);
  EXPECT_NE(recorder.output.find("C:\\Game\\m1099.dll:m1099.dll (00000000054B0000)"), std::string::npos);
}

TEST_F(ScriptedWalkTest, MissingExports) {
  struct Case {
    const char* hidden;
    bool loads;
  };
  // Without the first two functions there is no walk, so loading fails. The other two merely add
  // detail, and loading goes on without them.
  const Case cases[] = {{"StackWalk64", false}, {"SymGetModuleInfo64", false}, {"SymGetLineFromAddr64", true},
                        {"SymGetSearchPath", true}};
  script_.stacks[0] = {{0x10180, 0}};
  wincompat::testing::ScriptDbgHelp(script_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hidden);
    // Undoes the previous row, so that one export is missing at a time.
    wincompat::testing::ShowAllExports();
    wincompat::testing::HideExport(c.hidden);
    CrashStackWalker walker(child_.Process(), child_.Pid());
    Recorder recorder;
    walker.SetListener(&recorder);
    EXPECT_EQ(walker.LoadModules(false), c.loads);
    // Cleared so that the error checked below can come from WalkThread alone and not from the
    // failed load before it.
    SetLastError(0);
    EXPECT_EQ(walker.WalkThread(child_.Threads()[0]), c.loads);
    if (!c.loads) {
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_DLL_INIT_FAILED);
      EXPECT_TRUE(recorder.frames.empty());
      ASSERT_FALSE(recorder.errors.empty());
      EXPECT_EQ(recorder.errors[0].operation, "Error while initializing dbghelp.dll");
    } else {
      ASSERT_EQ(recorder.frames.size(), 1u);
      EXPECT_EQ(recorder.frames[0].name, "Foo::bar(int)");
      // Without the line function the name is still found, and the line stays 0.
      EXPECT_EQ(recorder.frames[0].line, std::string(c.hidden) == "SymGetLineFromAddr64" ? 0u : 12u);
    }
  }
}

// The library is looked for in the Debugging Tools folders under "ProgramFiles" unless a ".local"
// file beside the handler asks for the one beside it.
TEST_F(ScriptedWalkTest, LibrarySearchOrder) {
  wincompat::testing::ScriptDbgHelp(script_);
  // The process ID keeps the folder apart from that of another run at the same time.
  const std::string root = "C:\\stackwalk_" + std::to_string(GetCurrentProcessId());
  const std::string host = wincompat::testing::HostPath(root);
  wincompat::testing::SetExecutablePath(root + "\\OvrixCrashHandler64.exe");
  setenv("ProgramFiles", (root + "\\PF").c_str(), 1);
  struct Case {
    bool local;
    const char* toolsFolder;  // holds a dbghelp.dll, or none
    // How often "ProgramFiles" is read tells how far the search went, because each folder tried
    // there reads it again and a hit ends the search.
    uint64_t programFilesReads;
  };
  // The "(x64)" folder is tried first and costs one read. The "64-Bit" folder needs all three, as
  // many as finding nothing. A ".local" file skips these folders even though one of them holds the
  // library.
  const Case cases[] = {{false, nullptr, 3},
                        {false, "Debugging Tools for Windows 64-Bit", 3},
                        {false, "Debugging Tools for Windows (x64)", 1},
                        {true, "Debugging Tools for Windows (x64)", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toolsFolder ? c.toolsFolder : "none");
    // The folders of the previous row would otherwise be found again.
    std::filesystem::remove_all(host);
    std::filesystem::create_directories(host + "/PF");
    if (c.local) std::ofstream(host + "/OvrixCrashHandler64.exe.local") << "";
    if (c.toolsFolder) {
      std::filesystem::create_directories(host + "/PF/" + c.toolsFolder);
      // An empty file is enough, since the scripted library answers the calls.
      std::ofstream(host + "/PF/" + c.toolsFolder + "/dbghelp.dll") << "";
    }
    wincompat::testing::EnableCallLog(true);
    // Clearing the log right before the walker is made leaves out the calls of the setup above.
    wincompat::testing::ClearCallLog();
    CrashStackWalker walker(child_.Process(), child_.Pid());
    EXPECT_TRUE(walker.LoadModules(false));
    std::vector<std::string> log = wincompat::testing::CallLog();
    wincompat::testing::EnableCallLog(false);
    // One read of "SYSTEMROOT" for the search path, the others are of "ProgramFiles".
    EXPECT_EQ((uint64_t)std::count(log.begin(), log.end(), "GetEnvironmentVariableA"), 1 + c.programFilesReads);
  }
  std::filesystem::remove_all(host);
  unsetenv("ProgramFiles");
  // The executable path is process-wide, so the one set above must not remain for later tests.
  wincompat::testing::SetExecutablePath("");
}

// The function must have a frame of its own for the test to find. noinline keeps it from being
// merged into the caller, and the empty asm after the call keeps the call from becoming a jump
// that would drop the frame.
__attribute__((noinline)) void WalkOwnThread(CrashStackWalker& walker) {
  walker.WalkThread(GetCurrentThread());
  asm volatile("");
}

TEST(OwnStackTest, UnwindsTheCallingThread) {
  CrashStackWalker walker(GetCurrentProcess(), GetCurrentProcessId());
  Recorder recorder;
  walker.SetListener(&recorder);
  // LoadModules is not called first: the walk has to name the function without that step.
  WalkOwnThread(walker);
  bool seen = false;
  for (const auto& f : recorder.frames) seen |= f.name.find("WalkOwnThread") != std::string::npos;
  EXPECT_TRUE(seen) << recorder.output;
}

}  // namespace
