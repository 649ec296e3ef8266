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
  // Waits, at most `timeoutMs`, until every byte already in the pipe has been read and its
  // messages applied, so that what the player sent before it signalled a crash is in the state
  // the crash work reads. True when caught up; false on the time-out.
  bool CatchUp(DWORD timeoutMs);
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
  // Set while the thread waits for the first bytes of a frame; `frames_` counts frame headers read.
  std::atomic<bool> awaitingFrame_{false};
  std::atomic<uint32_t> frames_{0};
  // Set by Stop on the owner's thread, read by the reader thread between messages.
  std::atomic<uint8_t> stop_{0};
};

// Reads exactly n bytes; false as soon as one read fails.
bool ReadExact(HANDLE handle, void* buffer, uint64_t n);
// A frame's bytes, on the process heap: its growth can fail without ending the handler (the
// engine's allocator ends the process when it runs out), and its room stays from frame to frame.
class PayloadBuffer {
 public:
  PayloadBuffer() = default;
  ~PayloadBuffer();
  PayloadBuffer(const PayloadBuffer&) = delete;
  PayloadBuffer& operator=(const PayloadBuffer&) = delete;
  // Sets the size, growing the room when needed; false (size unchanged) when memory runs out.
  bool Resize(size_t size);
  char* Data() { return data_; }
  size_t Size() const { return size_; }
  size_t Capacity() const { return capacity_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Reads a payload of `length` bytes into `buffer`, which grows as the bytes arrive, never ahead of
// them; false when a read fails or memory runs out (then with ERROR_NOT_ENOUGH_MEMORY).
bool ReadPayload(HANDLE handle, PayloadBuffer& buffer, uint64_t length);
void SplitMessagePayload(CommandSink& sink, const char* bytes, size_t size);
// `strings` holds at most the first 64 strings of the message; `n` counts them all.
void ProcessCommandMessage(CommandSink& sink, const std::vector<std::string>& strings, size_t n);
void PrintCorruptMessage(const char* reason, const std::vector<std::string>& strings, size_t n);
std::string FixPathSlashes(const std::string& text);
void SetMetadataEntry(CrashHandlerState& state, const std::string& key, const std::string& value);
void SetUserMetadataEntry(CrashHandlerState& state, const std::string& key, const std::string& value);
void ParseLogMessageCommand(CrashHandlerState& state, const std::string& message, const std::string& timestamp,
                            const std::string& framecount, const std::string& type);
