#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HandlerFolders.h"
#include "MessagePipe.h"
#include "host/FakePlayerProtocol.h"
#include "wincompat/objects.h"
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
  // The state is read under its lock, as every reader outside the pipe thread does.
  auto vendorSet = [&] {
    MutexLock lock(f.sink.StateMutex());
    return !f.state.vendor.empty();
  };
  for (int i = 0; i < 10000 && !vendorSet(); ++i) std::this_thread::sleep_for(1ms);
  // The thread now sits in its next read, with the writer still open.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.reader->Stop(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(WaitForSingleObject(f.reader->Thread(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(f.state.vendor, "V");
  // Stopping again reports the same end.
  EXPECT_EQ(f.reader->Stop(), 0u);
}

// A pipe end that hands out scripted reads: each chunk is one successful read (an empty chunk is
// what the other end's zero-byte write gives on Windows); after the last one the pipe is broken.
class ScriptedPipe : public wincompat::KernelObject {
 public:
  explicit ScriptedPipe(std::vector<std::string> chunks) : KernelObject("pipe"), chunks_(std::move(chunks)) {}
  BOOL Read(void* buffer, DWORD toRead, DWORD* read) override {
    *read = 0;
    if (next_ == chunks_.size()) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    std::string& chunk = chunks_[next_];
    DWORD n = (DWORD)std::min<size_t>(toRead, chunk.size());
    memcpy(buffer, chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) ++next_;
    *read = n;
    return TRUE;
  }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
};

// An empty read ends the reader only on a file at its end (where it would come for ever); on a
// pipe the next frame still arrives.
TEST(PipeReader, EmptyReadsEndOnlyAFile) {
  const std::string first = host::Frame(host::MessagePayload({"SetAppName", "First"}));
  const std::string second = host::Frame(host::MessagePayload({"SetVendor", "Second"}));
  struct Case {
    const char* what;
    std::function<HANDLE()> open;
    const char* vendor;
  };
  const Case cases[] = {
      {"zero-byte write between frames",
       [&] { return wincompat::InsertHandle(std::make_shared<ScriptedPipe>(std::vector<std::string>{first, "", second})); },
       "Second"},
      {"a run of empty reads, then a frame",
       [&] {
         std::vector<std::string> chunks{first};
         chunks.insert(chunks.end(), 12, "");
         chunks.push_back(second);
         return wincompat::InsertHandle(std::make_shared<ScriptedPipe>(chunks));
       },
       "Second"},
      {"zero-byte write inside a length",
       [&] {
         return wincompat::InsertHandle(std::make_shared<ScriptedPipe>(
             std::vector<std::string>{first, second.substr(0, 3), "", second.substr(3)}));
       },
       "Second"},
      {"file at its end",
       [&] {
         WideText path = Utf8ToWide("C:\\pipe_input_" + std::to_string(GetCurrentProcessId()) + ".bin");
         std::string bytes = first;
         EXPECT_TRUE(WriteWholeFile(path, bytes.data(), bytes.size()));
         return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
       },
       ""},
  };
  for (const auto& c : cases) {
    CrashHandlerState state;
    CommandSink sink(state);
    HANDLE input = c.open();
    ASSERT_NE(input, INVALID_HANDLE_VALUE) << c.what;
    MessagePipeReader reader(input, sink);
    wincompat::testing::CaptureStdout();
    ASSERT_TRUE(reader.Start());
    EXPECT_EQ(WaitForSingleObject(reader.Thread(), 10000), WAIT_OBJECT_0) << c.what;
    wincompat::testing::TakeStdout();
    EXPECT_EQ(reader.Stop(), 0u) << c.what;
    EXPECT_EQ(state.appName, "First") << c.what;
    EXPECT_EQ(state.vendor, c.vendor) << c.what;
  }
}

// A frame's announced length costs nothing until its bytes arrive: a 2 GiB announcement followed
// by a few bytes holds at most one read's room, and the broken pipe ends the read.
TEST(PipeReader, PayloadRoomGrowsOnlyAsBytesArrive) {
  HANDLE pipe = wincompat::InsertHandle(std::make_shared<ScriptedPipe>(std::vector<std::string>{"0123456789"}));
  PayloadBuffer buffer;
  EXPECT_FALSE(ReadPayload(pipe, buffer, 2147483647));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_BROKEN_PIPE);
  EXPECT_LE(buffer.Capacity(), 1u << 20);
  CloseHandle(pipe);
}

// Memory that runs out for a frame ends the reader as a failed read, with its code, instead of
// ending the handler.
TEST(PipeReader, MemoryRunningOutIsAReadFailure) {
  CrashHandlerState state;
  CommandSink sink(state);
  HANDLE input = wincompat::InsertHandle(std::make_shared<ScriptedPipe>(
      std::vector<std::string>{host::Frame(host::MessagePayload({"SetAppName", "First"}))}));
  MessagePipeReader reader(input, sink);
  wincompat::testing::FailCall("HeapAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_TRUE(reader.Start());
  ASSERT_EQ(WaitForSingleObject(reader.Thread(), 10000), WAIT_OBJECT_0);
  wincompat::testing::ClearFailures();
  DWORD code = 0;
  GetExitCodeThread(reader.Thread(), &code);
  EXPECT_EQ(code, (DWORD)ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(state.appName, "<unknown>");  // unchanged
}

// A frame of a hundred thousand empty strings prints a bounded report: the count, the first 64
// strings and how many more, once in the payload line and once in the corrupt-message report.
TEST(PipeReader, AFrameOfManyStringsPrintsABoundedReport) {
  CrashHandlerState state;
  CommandSink sink(state);
  const std::string payload(100000, '\0');
  wincompat::testing::CaptureStdout();
  sink.OnMessage(payload.data(), payload.size());
  const std::string out = wincompat::testing::TakeStdout();
  EXPECT_EQ(out.rfind("Message payload [100000]: ", 0), 0u) << out.substr(0, 200);
  EXPECT_NE(out.find("'' ... 99936 more\n"), std::string::npos);
  EXPECT_NE(out.find("Corrupt message sent to crash handler: Unknown message\nPayload:\n"), std::string::npos);
  EXPECT_NE(out.find("  [63] \n  ... 99936 more\n"), std::string::npos);
  EXPECT_EQ(out.find("[64]"), std::string::npos);
  EXPECT_LT(std::count(out.begin(), out.end(), '\n'), 80);
  // A command whose strings are too many is still told apart by its true count.
  std::string many = host::MessagePayload({"SetAppName", "A"}) + std::string(100, '\0');
  wincompat::testing::CaptureStdout();
  sink.OnMessage(many.data(), many.size());
  EXPECT_NE(wincompat::testing::TakeStdout().find("Expected parameter 'name'"), std::string::npos);
  EXPECT_EQ(state.appName, "<unknown>");  // unchanged
}

}  // namespace

namespace {

// Messages written just before a crash signal are applied before the crash work reads the state:
// catching up waits until the pipe is drained and every frame read is applied.
TEST(PipeReader, CatchUpAppliesEverythingAlreadyWritten) {
  ReaderFixture f;
  wincompat::testing::CaptureStdout();
  std::string frames;
  for (int i = 0; i < 200; ++i) frames += host::Frame(host::MessagePayload({"SetMetaData", "k" + std::to_string(i), "v"}));
  frames += host::Frame(host::MessagePayload({"SetAppName", "Last"}));
  DWORD available = 0;
  f.Write(frames);
  ASSERT_TRUE(f.reader->CatchUp(10000));
  wincompat::testing::TakeStdout();
  {
    MutexLock lock(f.sink.StateMutex());
    EXPECT_EQ(f.state.appName, "Last");
    EXPECT_EQ(f.state.metadata.size(), 200u);
  }
  ASSERT_TRUE(PeekNamedPipe(f.readEnd, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(available, 0u);
  EXPECT_FALSE(PeekNamedPipe(GetCurrentProcess(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(f.reader->Stop(), 0u);
}

}  // namespace
