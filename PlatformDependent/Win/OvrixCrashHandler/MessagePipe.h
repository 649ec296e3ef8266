// The message pipe on the handler's standard input: frames of a 64-bit length and NUL-separated
// UTF-8 strings (the command word first), read by a thread of their own and applied to the
// CrashHandlerState.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "CrashHandlerState.h"
#include "FoundationUse.h"

class CommandSink {
 public:
  explicit CommandSink(CrashHandlerState& state) : state_(state) {}
  virtual ~CommandSink() = default;
  // One whole payload; it ends with a NUL.
  virtual void OnMessage(const char* bytes, size_t size);

  CrashHandlerState& State() { return state_; }
  // Held for the whole of one message, and by every reader of the state outside the pipe thread.
  Mutex& StateMutex() { return mutex_; }

 private:
  CrashHandlerState& state_;
  Mutex mutex_;
};

class MessagePipeReader {
 public:
  MessagePipeReader(HANDLE input, CommandSink& sink);
  ~MessagePipeReader();
  MessagePipeReader(const MessagePipeReader&) = delete;
  MessagePipeReader& operator=(const MessagePipeReader&) = delete;

  // Creates the reader thread; false when it cannot be created.
  bool Start();
  // Stops the thread and returns its exit code (0 when it had to be killed or never ran). The
  // thread handle stays open.
  DWORD Stop();
  HANDLE Thread() const { return thread_; }
  // Closes the thread handle (the owner does this after Stop).
  void CloseThreadHandle();

  static DWORD WINAPI ThreadMain(LPVOID reader);

 private:
  DWORD Run();

  HANDLE input_;
  // The reader thread's copy of input_, taken before the thread starts: Stop resets input_ on the
  // owner's thread while the reader may still be about to read.
  HANDLE threadInput_ = INVALID_HANDLE_VALUE;
  HANDLE thread_ = INVALID_HANDLE_VALUE;
  CommandSink& sink_;
  CRITICAL_SECTION dispatchLock_;
  // Set by Stop on the owner's thread, read by the reader thread between messages.
  std::atomic<uint8_t> stop_{0};
};

// Reads exactly n bytes; false as soon as one read fails.
bool ReadExact(HANDLE handle, void* buffer, uint64_t n);
void SplitMessagePayload(CommandSink& sink, const char* bytes, size_t size);
void ProcessCommandMessage(CommandSink& sink, const std::vector<std::string>& strings);
void PrintCorruptMessage(const char* reason, const std::vector<std::string>& strings);
std::string FixPathSlashes(const std::string& text);
void SetMetadataEntry(CrashHandlerState& state, const std::string& key, const std::string& value);
void SetUserMetadataEntry(CrashHandlerState& state, const std::string& key, const std::string& value);
void ParseLogMessageCommand(CrashHandlerState& state, const std::string& message, const std::string& timestamp,
                            const std::string& framecount, const std::string& type);
