#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "MessagePipe.h"
#include "host/FakePlayerProtocol.h"
#include "wincompat/testing.h"

namespace {

using namespace std::chrono_literals;

// A reader on one end of a pipe; the test writes the other end.
struct ReaderFixture {
  CrashHandlerState state;
  CommandSink sink{state};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  std::unique_ptr<MessagePipeReader> reader;

  // `failFirstRead`: the reader's first read fails as a broken device would.
  explicit ReaderFixture(DWORD failFirstRead = 0) {
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    if (failFirstRead) wincompat::testing::FailCall("ReadFile", 1, failFirstRead);
    reader = std::make_unique<MessagePipeReader>(readEnd, sink);
    EXPECT_TRUE(reader->Start());
  }
  ~ReaderFixture() {
    if (writeEnd) CloseHandle(writeEnd);
  }
  void Write(const std::string& bytes) {
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(writeEnd, bytes.data(), (DWORD)bytes.size(), &n, nullptr));
  }
  void CloseWriter() {
    CloseHandle(writeEnd);
    writeEnd = nullptr;
  }
  // Waits for the thread to end on its own and gives its exit code.
  DWORD Finish() {
    EXPECT_EQ(WaitForSingleObject(reader->Thread(), 10000), WAIT_OBJECT_0);
    DWORD code = 12345;
    GetExitCodeThread(reader->Thread(), &code);
    return code;
  }
};

TEST(PipeReader, EndsOfThePipe) {
  struct Case {
    const char* what;
    std::string bytes;     // written after one good SetAppName frame, then the writer closes
    DWORD exitCode;
    const char* appName;   // what the state holds afterwards
  };
  uint64_t huge = 2147483648ull;
  const Case cases[] = {
      {"clean end", "", 0, "First"},
      {"truncated length", std::string("\x05\x00\x00", 3), 0, "First"},
      {"truncated payload", host::Frame(host::MessagePayload({"SetAppName", "Second"})).substr(0, 14), 0, "First"},
      {"empty frame then a good one",
       host::Frame("") + host::Frame(host::MessagePayload({"SetAppName", "Second"})), 0, "Second"},
      {"oversized length", std::string((const char*)&huge, 8) + host::Frame(host::MessagePayload({"SetAppName", "X"})),
       ERROR_INVALID_DATA, "First"},
  };
  for (const auto& c : cases) {
    ReaderFixture f;
    wincompat::testing::CaptureStdout();
    f.Write(host::Frame(host::MessagePayload({"SetAppName", "First"})));
    if (!c.bytes.empty()) f.Write(c.bytes);
    f.CloseWriter();
    EXPECT_EQ(f.Finish(), c.exitCode) << c.what;
    std::string out = wincompat::testing::TakeStdout();
    EXPECT_EQ(f.state.appName, c.appName) << c.what;
    if (std::string(c.what).rfind("empty", 0) == 0) {
      EXPECT_NE(out.find("Unknown message"), std::string::npos) << out;
    }
    EXPECT_EQ(f.reader->Stop(), c.exitCode) << c.what;
  }
}

TEST(PipeReader, AReadFailureEndsWithTheSystemError) {
  ReaderFixture f(ERROR_GEN_FAILURE);
  EXPECT_EQ(f.Finish(), (DWORD)ERROR_GEN_FAILURE);
}

TEST(PipeReader, StopCancelsABlockedRead) {
  ReaderFixture f;
  f.Write(host::Frame(host::MessagePayload({"SetVendor", "V"})));
  for (int i = 0; i < 5000 && f.state.vendor.empty(); ++i) std::this_thread::sleep_for(1ms);
  // The thread now sits in its next read, with the writer still open.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.reader->Stop(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(WaitForSingleObject(f.reader->Thread(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(f.state.vendor, "V");
  // Stopping again reports the same end.
  EXPECT_EQ(f.reader->Stop(), 0u);
}

}  // namespace
