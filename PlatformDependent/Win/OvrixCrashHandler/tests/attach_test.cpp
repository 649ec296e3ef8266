/*
 * Runs the attach driver inside the test process and checks its return code and printed text for
 * bad arguments, for the ways its wait loop can end, and for crash signals. Outside the
 * forked-child test, the watched process is usually this one: its own PID is passed in, a pipe
 * becomes standard input, and a second thread plays the player through events named after that
 * PID. The pipe must be in place before the driver starts, and the second thread must be joined
 * before its results are read. A last test covers the release of thread handles.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "AttachDriver.h"
#include "host/FakePlayer.h"
#include "wincompat/testing.h"

namespace {

// Owns the wide texts that the pointers refer to, so it has to outlive the RunAttachMode call.
struct WideArgs {
  std::vector<std::basic_string<WCHAR>> texts;
  std::vector<LPWSTR> pointers;
  explicit WideArgs(const std::vector<std::string>& args) {
    for (const auto& a : args) {
      std::basic_string<WCHAR> w;
      // Going through unsigned char keeps a byte above 0x7F from being sign-extended into a
      // different wide character.
      for (char c : a) w += (WCHAR)(unsigned char)c;
      texts.push_back(w);
    }
    // Pointers are taken only once texts is complete. Growing the vector moves the strings, and a
    // short string stored inside its object would leave an earlier pointer dangling.
    for (auto& t : texts) pointers.push_back(t.data());
  }
};

int Attach(const std::vector<std::string>& args, std::string* out) {
  WideArgs w(args);
  int count = (int)w.pointers.size();
  CrashHandlerState state;
  wincompat::testing::CaptureStdout();
  int code = RunAttachMode(count, w.pointers.data(), state);
  *out = wincompat::testing::TakeStdout();
  return code;
}

std::string Self() { return std::to_string(GetCurrentProcessId()); }

TEST(AttachArguments, WrongArgumentsPrintTheUsage) {
  // Exactly two decimal numbers must follow the program name. 4294967296 is 2^32, one more than a
  // 32-bit PID can hold, and 18446744073709551616 is 2^64, one more than a 64-bit address can
  // hold. Signs, hex prefixes and option names are refused too.
  const std::vector<std::vector<std::string>> cases = {
      {"prog", "123"},
      {"prog", "123", "456", "789"},
      {"prog", "4294967296", "1"},
      {"prog", "12", "0x10"},
      {"prog", "12", "18446744073709551616"},
      {"prog", "-1", "5"},
      {"prog", "--terminate", "--wait-for-user"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Attach(c, &out), -900);
    EXPECT_EQ(out, "Usage: prog <process ID> <shared region address>\n");
  }
}

TEST(AttachArguments, EmptyProcessIdIsZeroAndCannotBeOpened) {
  std::string out;
  // The address is 2^64 - 1, the largest that is accepted. Getting -899 instead of the usage code
  // -900 shows that both arguments were parsed and that opening PID 0 is what failed.
  EXPECT_EQ(Attach({"prog", "", "18446744073709551615"}, &out), -899);
  EXPECT_EQ(out, "Couldn't attach to process PID 0\n");
}

TEST(AttachArguments, MissingStandardInput) {
  SetStdHandle(STD_INPUT_HANDLE, nullptr);
  // Compared again after the run, to show that giving up this early leaves no handle open.
  int64_t handles = wincompat::testing::LiveObjects("handle");
  std::string out;
  EXPECT_EQ(Attach({"prog", Self(), "16"}, &out), -892);
  EXPECT_EQ(out, "Invalid pipe specified for STDIN.\n");
  EXPECT_EQ(wincompat::testing::LiveObjects("handle"), handles);
}

// The driver in this process, watching this process, with a pipe of the test as its input.
struct InProcessAttach {
  // The driver takes over the read end and closes it. The write end stays with the test and must
  // remain open while the driver should keep waiting, because closing it ends the run.
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  InProcessAttach() {
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    SetStdHandle(STD_INPUT_HANDLE, readEnd);
  }
  ~InProcessAttach() {
    // Null once a test has closed the write end itself, which avoids a second close.
    if (writeEnd) CloseHandle(writeEnd);
  }
};

TEST(AttachWaitLoop, TerminateEventEndsWithZeroAndClosesEverything) {
  InProcessAttach a;
  // Taken after the pipe was made, so the count includes both of its ends.
  int64_t handles = wincompat::testing::LiveObjects("handle");
  std::thread signaller([] {
    std::string name = "OvrixCrashHandlerTerm_" + Self();
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    // Gives the driver time to open the same event by name. A named event lasts only while some
    // handle to it is open, so closing the sole handle too early would lose the signal and leave
    // the driver waiting.
    Sleep(50);
    SetEvent(e);
    CloseHandle(e);
  });
  std::string out;
  EXPECT_EQ(Attach({"prog", Self(), "16"}, &out), 0);
  signaller.join();
  // Only the test's own write end is left; the driver closed the read end it was given.
  EXPECT_EQ(wincompat::testing::LiveObjects("handle"), handles - 1);
}

// A player (a child of the test here) that exits: its exit code, or -896 when it is not available.
TEST(AttachWaitLoop, PlayerExit) {
  for (bool codeAvailable : {true, false}) {
    InProcessAttach a;
    pid_t child = fork();
    if (child == 0) {
      // Keeps the child alive long enough for the driver to open it and start waiting.
      usleep(100000);
      // Leaves the child at once, without running the exit handlers and stream flushes it
      // inherited from the test program.
      _exit(7);
    }
    if (!codeAvailable) wincompat::testing::FailCall("GetExitCodeProcess", 1, ERROR_INVALID_HANDLE);
    std::string out;
    int code = Attach({"prog", std::to_string(child), "16"}, &out);
    waitpid(child, nullptr, 0);
    wincompat::testing::ClearFailures();
    std::string pid = std::to_string(child);
    if (codeAvailable) {
      // The player's code 7 appears only in the text; the driver's own result for a normal player
      // exit is 0.
      EXPECT_EQ(code, 0);
      EXPECT_EQ(out, "Process PID " + pid + " exited with code 7\n");
    } else {
      EXPECT_EQ(code, -896);
      EXPECT_EQ(out, "Process PID " + pid + " was terminated but exit code is not available.\n");
    }
  }
}

TEST(AttachWaitLoop, PipeClosedWithoutErrorEndsWithZero) {
  InProcessAttach a;
  // With its only write end closed, the pipe reports its end. The driver takes this as a regular
  // stop, with result 0 and no message.
  CloseHandle(a.writeEnd);
  a.writeEnd = nullptr;
  std::string out;
  EXPECT_EQ(Attach({"prog", Self(), "16"}, &out), 0);
  EXPECT_EQ(out, "");
}

TEST(AttachWaitLoop, PipeFailureEndsWithMinus891) {
  InProcessAttach a;
  // A read error other than a closed pipe counts as a failure; ERROR_GEN_FAILURE is the 31 in the
  // expected text.
  wincompat::testing::FailCall("ReadFile", 1, ERROR_GEN_FAILURE);
  std::string out;
  EXPECT_EQ(Attach({"prog", Self(), "16"}, &out), -891);
  EXPECT_EQ(out,
            "Inter-process communication between Ovrix and the crash handler prematurely exited with code 31\n");
}

TEST(AttachWaitLoop, EventsNamedByThePlayerAreShared) {
  CrashEvents events;
  ASSERT_TRUE(CreateCrashEvents(4242, events));
  HANDLE other = CreateEventA(nullptr, FALSE, FALSE, "OvrixCrashHandlerResp_4242");
  ASSERT_NE(other, nullptr);
  // Set through the second handle and then seen through events.response, which shows that both
  // refer to one event.
  SetEvent(other);
  EXPECT_EQ(WaitForSingleObject(events.response, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(events.response, 0), WAIT_TIMEOUT);  // auto-reset
  CloseHandle(other);
  CloseCrashEvents(events);
  EXPECT_EQ(events.crash, INVALID_HANDLE_VALUE);
  EXPECT_EQ(events.response, INVALID_HANDLE_VALUE);
  EXPECT_EQ(events.terminate, INVALID_HANDLE_VALUE);
}

TEST(AttachWaitLoop, WindowsVersionTest) {
  // The major number decides first: 6.1 passes on a 10.0 system although its minor number is
  // higher, while 10.1 fails on the minor number.
  EXPECT_TRUE(IsWindowsAtLeast(10, 0));
  EXPECT_TRUE(IsWindowsAtLeast(6, 1));
  EXPECT_FALSE(IsWindowsAtLeast(10, 1));
}

}  // namespace

namespace {

TEST(AttachWaitLoop, FailedWaitEndsWithMinus897) {
  InProcessAttach a;
  wincompat::testing::FailCall("WaitForMultipleObjectsEx", 1, ERROR_INVALID_HANDLE);
  std::string out;
  EXPECT_EQ(Attach({"prog", Self(), "16"}, &out), -897);
  EXPECT_EQ(out, "Waiting on crash event failed with code 6\n");
}

// Crash signals of this very process: the block lives here, so the exact results can be read.
struct CrashSignal {
  // The driver reads this memory through the address passed as an argument, so the object must
  // stay where it is until Attach returns.
  alignas(16) uint8_t block[host::kCrashBlockSize] = {};
  host::CrashBlockFields fields;
  CrashSignal() {
    // These values make a block that is accepted. Tests then damage one field, or set flags to 1
    // to mark the block as final.
    fields.magic = host::kCrashBlockMagic;
    fields.pid = GetCurrentProcessId();
    fields.size = host::kCrashBlockSize;
    fields.exceptionCode = 0xC0000005u;
  }
  // Decimal, because the driver's argument parsing refuses a 0x prefix.
  std::string Address() const { return std::to_string((unsigned long long)(uintptr_t)block); }
};

// Signals the crash event `times` times, each after the response of the one before; counts the
// responses, then ends the run with the terminate event.
struct PlayerSide {
  // The thread works on this object through its captured pointer, so Join must be called before
  // the object goes away; destroying a running std::thread ends the program. The plain counter is
  // also safe to read only after Join.
  std::thread thread;
  int responses = 0;
  PlayerSide(int times, std::function<void(int)> beforeSignal) {
    thread = std::thread([this, times, beforeSignal] {
      std::string pid = Self();
      // Either side may create the events first, since the other then opens them by name. An
      // auto-reset event stays set until a wait takes it, so a signal sent before the driver waits
      // is not lost.
      HANDLE crash = CreateEventA(nullptr, FALSE, FALSE, ("OvrixCrashHandler_" + pid).c_str());
      HANDLE response = CreateEventA(nullptr, FALSE, FALSE, ("OvrixCrashHandlerResp_" + pid).c_str());
      HANDLE terminate = CreateEventA(nullptr, FALSE, FALSE, ("OvrixCrashHandlerTerm_" + pid).c_str());
      for (int i = 0; i < times; ++i) {
        beforeSignal(i);
        SetEvent(crash);
        // The time limit turns a missing response into a count that is too low, where an endless
        // wait would hang the test.
        if (WaitForSingleObject(response, 5000) == WAIT_OBJECT_0) ++responses;
      }
      // Ends a driver that is still waiting after the last response, as happens with non-final
      // blocks.
      SetEvent(terminate);
      CloseHandle(crash);
      CloseHandle(response);
      CloseHandle(terminate);
    });
  }
  void Join() { thread.join(); }
};

TEST(AttachCrash, ResultsOfACrashSignal) {
  struct Case {
    const char* what;
    std::function<void(CrashSignal&)> change;
    bool badAddress;
    int result;
    const char* text;
  };
  // A final block and a terminate event both give 0, so the timing text is what proves that a
  // report was made. Size 2479 is one byte short of the expected 2480.
  const Case cases[] = {
      {"final", [](CrashSignal& c) { c.fields.flags = 1; }, false, 0, "[Timing] Completed stack walk and crash report generation: "},
      {"corrupt size", [](CrashSignal& c) { c.fields.size = 2479; }, false, -894, "expected size 2480 but got 2479"},
      {"corrupt magic", [](CrashSignal& c) { c.fields.magic = 7; }, false, -894, "but got '0x7'"},
      {"other pid", [](CrashSignal& c) { c.fields.pid += 1; }, false, -894, "expected to agree on PID"},
      {"unreadable", [](CrashSignal&) {}, true, -895, "(2480 bytes)"},
  };
  for (const auto& c : cases) {
    InProcessAttach a;
    CrashSignal signal;
    c.change(signal);
    // Copies the fields into the block, so it has to come after the case's change and before the
    // player signals.
    host::WriteCrashBlock(signal.block, signal.fields);
    PlayerSide player(1, [](int) {});
    std::string out;
    // Address 16 is not mapped, so reading the block from there fails. Tests without a crash
    // signal can pass it freely because it is then not read.
    EXPECT_EQ(Attach({"prog", Self(), c.badAddress ? "16" : signal.Address()}, &out), c.result) << c.what;
    player.Join();
    EXPECT_NE(out.find(c.text), std::string::npos) << c.what << "\n" << out;
    // The player is released in every case, also when the handler gives up.
    EXPECT_EQ(player.responses, 1) << c.what;
  }
}

TEST(AttachCrash, NonFinalBlocksKeepWaiting) {
  InProcessAttach a;
  CrashSignal signal;
  host::WriteCrashBlock(signal.block, signal.fields);
  PlayerSide player(3, [](int) {});
  std::string out;
  // Without the final flag the driver answers each of the three signals and goes back to waiting;
  // the terminate event then gives the 0.
  EXPECT_EQ(Attach({"prog", Self(), signal.Address()}, &out), 0);
  player.Join();
  EXPECT_EQ(player.responses, 3);
}

TEST(AttachCrash, PlayerThatCannotBeOpenedAtTheCrashIsReleased) {
  InProcessAttach a;
  CrashSignal signal;
  signal.fields.flags = 1;
  host::WriteCrashBlock(signal.block, signal.fields);
  // The first open (to watch) works; the full-access one at the crash fails.
  wincompat::testing::FailCall("OpenProcess", 2, ERROR_ACCESS_DENIED);
  PlayerSide player(1, [](int) {});
  std::string out;
  EXPECT_EQ(Attach({"prog", Self(), signal.Address()}, &out), -899);
  player.Join();
  // Text and code are the same as for a process that cannot be opened at the start. The counted
  // response is what shows that the crash stage was reached.
  EXPECT_EQ(out, "Couldn't attach to process PID " + Self() + "\n");
  EXPECT_EQ(player.responses, 1);
}

}  // namespace

namespace {

TEST(PlayerThreads, ReleasingTheSetClosesEveryHandle) {
  int64_t before = wincompat::testing::LiveObjects("handle");
  PlayerThreadSet set;
  for (int i = 0; i < 3; ++i) {
    // Plain events stand in for thread handles, so no real thread is suspended here.
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    set.handles.push_back(h);
    // The map repeats the handle value already in the list. Each handle must still be closed just
    // once: three of these and the snapshot make the four counted below.
    set.byId[100 + i] = (uint64_t)(uintptr_t)h;
  }
  set.snapshot = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(wincompat::testing::LiveObjects("handle"), before + 4);
  ResumeSuspendedThreads(set);
  EXPECT_EQ(wincompat::testing::LiveObjects("handle"), before);
  EXPECT_EQ(set.snapshot, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(set.handles.empty());
  EXPECT_TRUE(set.byId.empty());
  ResumeSuspendedThreads(set);  // a released set stays released
}

}  // namespace
