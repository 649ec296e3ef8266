#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "AttachDriver.h"
#include "host/FakePlayer.h"
#include "wincompat/testing.h"

namespace {

struct WideArgs {
  std::vector<std::basic_string<WCHAR>> texts;
  std::vector<LPWSTR> pointers;
  explicit WideArgs(const std::vector<std::string>& args) {
    for (const auto& a : args) {
      std::basic_string<WCHAR> w;
      for (char c : a) w += (WCHAR)(unsigned char)c;
      texts.push_back(w);
    }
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
  EXPECT_EQ(Attach({"prog", "", "18446744073709551615"}, &out), -899);
  EXPECT_EQ(out, "Couldn't attach to process PID 0\n");
}

TEST(AttachArguments, MissingStandardInput) {
  SetStdHandle(STD_INPUT_HANDLE, nullptr);
  int64_t handles = wincompat::testing::LiveObjects("handle");
  std::string out;
  EXPECT_EQ(Attach({"prog", Self(), "16"}, &out), -892);
  EXPECT_EQ(out, "Invalid pipe specified for STDIN.\n");
  EXPECT_EQ(wincompat::testing::LiveObjects("handle"), handles);
}

// The driver in this process, watching this process, with a pipe of the test as its input.
struct InProcessAttach {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  InProcessAttach() {
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    SetStdHandle(STD_INPUT_HANDLE, readEnd);
  }
  ~InProcessAttach() {
    if (writeEnd) CloseHandle(writeEnd);
  }
};

TEST(AttachWaitLoop, TerminateEventEndsWithZeroAndClosesEverything) {
  InProcessAttach a;
  int64_t handles = wincompat::testing::LiveObjects("handle");
  std::thread signaller([] {
    std::string name = "OvrixCrashHandlerTerm_" + Self();
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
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

TEST(AttachWaitLoop, PipeClosedWithoutErrorEndsWithZero) {
  InProcessAttach a;
  CloseHandle(a.writeEnd);
  a.writeEnd = nullptr;
  std::string out;
  EXPECT_EQ(Attach({"prog", Self(), "16"}, &out), 0);
  EXPECT_EQ(out, "");
}

TEST(AttachWaitLoop, PipeFailureEndsWithMinus891) {
  InProcessAttach a;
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
  EXPECT_TRUE(IsWindowsAtLeast(10, 0));
  EXPECT_TRUE(IsWindowsAtLeast(6, 1));
  EXPECT_FALSE(IsWindowsAtLeast(10, 1));
}

}  // namespace
