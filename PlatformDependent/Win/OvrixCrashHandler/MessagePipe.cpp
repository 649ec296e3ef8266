/*
 * Receives commands from another process over a pipe and applies them to the crash handler's
 * state. A frame is an 8-byte length followed by that many bytes of zero-terminated strings, the
 * first of them the command word. A reader thread collects each frame, closes it with a zero byte
 * and hands it to the sink, which splits it, checks the word and the string count against a table
 * and changes the state under the state mutex. A second lock marks a dispatch in progress, so that
 * stopping does not cut into one. Before using the state, another thread can wait until the pipe
 * has been drained.
 */
#include "MessagePipe.h"

#include "HttpTransport.h"
#include "LibraryHolders.h"

#include <cstring>
#include <limits>

namespace {

// The largest length accepted for a frame. Run tests it before it reads any payload.
constexpr uint64_t kMaxPayload = 2147483647;
// A message's strings kept and printed: enough for every command, and a bound on what a frame of
// millions of empty strings costs in memory and log lines.
constexpr size_t kKeptStrings = 64;
// The payload buffer grows by at most this much per read, as bytes arrive, so that an announced
// length costs nothing until its bytes come.
constexpr uint64_t kPayloadChunk = 1u << 20;

// Decimal digits only, with an overflow test; an empty text gives 0.
template <typename T>
bool ParseDecimal(const std::string& text, T limit, T* out) {
  // A rejected text leaves the output untouched.
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    T digit = (T)(c - '0');
    // Tested before multiplying, so the value itself never overflows. For a limit of 2147483647
    // and a value of 214748364, the digit 7 passes, as (limit - 7) / 10 is 214748364, and the
    // digit 8 is refused, as the quotient drops to 214748363.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// Only the exact lower-case words count. For any other text the output, a field of the state,
// keeps its former value.
bool ParseBool(const std::string& text, bool* out) {
  if (text == "true") {
    *out = true;
    return true;
  }
  if (text == "false") {
    *out = false;
    return true;
  }
  return false;
}

// A new command needs a value here, a row in kCommands and a case in ProcessCommandMessage.
enum class Command {
  AddFile,
  RemoveFile,
  SetIsEditor,
  SetMetaData,
  SetUserMetaData,
  SetAppName,
  SetVendor,
  SetInfo,
  SetShowDialog,
  SetBugReporterAppPath,
  SetCrashReportPath,
  SetAnalyticsCrashFilePath,
  SetAnalyticsCrashBackupFilePath,
  SetAnalyticsURL,
  SetAnalyticsCrashEventString,
  AddDeviceInfo,
  SetOrreryCrashFilePath,
  SetOrrerySessionId,
  SetMonoPath,
  SetLogBufferSize,
  RecordLogMessage,
};

// The count is what makes the string accesses in the switch valid: it is checked first, and the
// largest, 5, lies well below the 64 strings that are kept.
struct CommandInfo {
  const char* word;
  Command command;
  size_t count;  // strings, the command word included
  const char* wrongCount;
};

// Searched from the top by exact, case-sensitive match of the command word.
const CommandInfo kCommands[] = {
    {"AddFile", Command::AddFile, 3, "Expected two parameters 'file' and 'desc'"},
    {"RemoveFile", Command::RemoveFile, 2, "Expected parameter 'file'"},
    {"SetIsEditor", Command::SetIsEditor, 2, "Expected parameter 'isEditor'"},
    {"SetMetaData", Command::SetMetaData, 3, "Expected two parameters 'key' and 'value'"},
    {"SetUserMetaData", Command::SetUserMetaData, 3, "Expected two parameters 'key' and 'value'"},
    {"SetAppName", Command::SetAppName, 2, "Expected parameter 'name'"},
    {"SetVendor", Command::SetVendor, 2, "Expected parameter 'vendor'"},
    {"SetInfo", Command::SetInfo, 2, "Expected parameter 'info'"},
    {"SetShowDialog", Command::SetShowDialog, 2, "Expected parameter 'showDialog'"},
    {"SetBugReporterAppPath", Command::SetBugReporterAppPath, 2, "Expected parameter 'path'"},
    {"SetCrashReportPath", Command::SetCrashReportPath, 2, "Expected parameter 'path'"},
    {"SetAnalyticsCrashFilePath", Command::SetAnalyticsCrashFilePath, 2, "Expected parameter 'kvtPath'"},
    {"SetAnalyticsCrashBackupFilePath", Command::SetAnalyticsCrashBackupFilePath, 2,
     "Expected parameter 'kvtBackupPath'"},
    {"SetAnalyticsURL", Command::SetAnalyticsURL, 2, "Expected parameter 'kvtUrl'"},
    {"SetAnalyticsCrashEventString", Command::SetAnalyticsCrashEventString, 2,
     "Expected parameter 'crashEventString'"},
    {"AddDeviceInfo", Command::AddDeviceInfo, 2, "Expected parameter 'deviceInfo'"},
    {"SetOrreryCrashFilePath", Command::SetOrreryCrashFilePath, 2, "Expected parameter 'path'"},
    {"SetOrrerySessionId", Command::SetOrrerySessionId, 2, "Expected parameter 'path'"},
    {"SetMonoPath", Command::SetMonoPath, 2, "Expected parameter 'path'"},
    {"SetLogBufferSize", Command::SetLogBufferSize, 2, "Expected parameter 'logBufferSize'"},
    {"RecordLogMessage", Command::RecordLogMessage, 5,
     "Expected four parameters 'message', 'timestamp', 'framecount', and 'type'"},
};

}  // namespace

// RemoveFile finds an attachment by comparing texts, so both commands convert their path here;
// "a/b.log" then removes what was added as "a\b.log".
std::string FixPathSlashes(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// The strings are the ones kept, while n counts all that were sent; the difference is reported as
// a number only.
void PrintCorruptMessage(const char* reason, const std::vector<std::string>& strings, size_t n) {
  LogPrintf("Corrupt message sent to crash handler: %s\nPayload:\n", reason);
  for (size_t i = 0; i < strings.size(); ++i) LogPrintf("  [%d] %s\n", (int)i, strings[i].c_str());
  if (n > strings.size()) LogPrintf("  ... %llu more\n", (unsigned long long)(n - strings.size()));
}

void SetMetadataEntry(CrashHandlerState& state, const std::string& key, const std::string& value) {
  // A key sent again replaces its earlier value.
  state.metadata[key] = value;
}

void SetUserMetadataEntry(CrashHandlerState& state, const std::string& key, const std::string& value) {
  // Cut by bytes, not characters.
  EngineString k(key.data(), key.size() < 255 ? key.size() : 255);
  EngineString v(value.data(), value.size() < 1024 ? value.size() : 1024);
  state.userMetadata[k] = v;
}

// A number that does not parse is logged and recorded as 0; the log message itself is kept in any
// case.
void ParseLogMessageCommand(CrashHandlerState& state, const std::string& message, const std::string& timestamp,
                            const std::string& framecount, const std::string& type) {
  uint64_t ts = 0;
  if (!ParseDecimal<uint64_t>(timestamp, std::numeric_limits<uint64_t>::max(), &ts)) {
    LogPrintf("Corrupt log message timestamp sent to crash handler: %s\n", timestamp.c_str());
    ts = 0;
  }
  int32_t frames = 0;
  if (!ParseDecimal<int32_t>(framecount, std::numeric_limits<int32_t>::max(), &frames)) {
    LogPrintf("Corrupt log message framecount sent to crash handler: %s\n", framecount.c_str());
    frames = 0;
  }
  int32_t kind = 0;
  if (!ParseDecimal<int32_t>(type, std::numeric_limits<int32_t>::max(), &kind)) {
    LogPrintf("Corrupt log message type sent to crash handler: %s\n", type.c_str());
    kind = 0;
  }
  // The kind keeps its low 16 bits only: 65537 is recorded as 1.
  state.logMessages.Record(message.data(), message.size(), ts, frames, (int16_t)(uint16_t)(kind & 0xFFFF));
}

// Expects at least one string, since s[0] is read without a test; SplitMessagePayload ensures this
// by dropping empty payloads. The state mutex is held until the return, so other holders of the
// mutex see a command either wholly applied or not at all.
void ProcessCommandMessage(CommandSink& sink, const std::vector<std::string>& s, size_t n) {
  MutexLock lock(sink.StateMutex());
  CrashHandlerState& state = sink.State();
  LogPrintf("Message payload [%d]: ", (int)n);
  // The events address may carry a user name and password: those are never printed.
  const bool url = s[0] == "SetAnalyticsURL";
  for (const auto& text : s) LogPrintf("'%s' ", url ? RedactUrlUserInfo(text).c_str() : text.c_str());
  if (n > s.size()) LogPrintf("... %llu more", (unsigned long long)(n - s.size()));
  LogPrintf("\n");

  const CommandInfo* info = nullptr;
  for (const auto& c : kCommands) {
    if (s[0] == c.word) {
      info = &c;
      break;
    }
  }
  if (!info) {
    PrintCorruptMessage("Unknown message", s, n);
    return;
  }
  // Compares the number of strings sent, not the number kept. A match therefore also proves that
  // none was dropped.
  if (n != info->count) {
    PrintCorruptMessage(info->wrongCount, s, n);
    return;
  }
  switch (info->command) {
    case Command::AddFile:
      // Adding the same file twice gives two entries.
      state.filesToAttach.push_back(FileAttachment{FixPathSlashes(s[1]), s[2]});
      break;
    case Command::RemoveFile: {
      std::string file = FixPathSlashes(s[1]);
      // Takes out every attachment with this path, whatever its description; a path that is not in
      // the list changes nothing.
      state.filesToAttach.remove_if([&](const FileAttachment& a) { return a.file == file; });
      break;
    }
    case Command::SetIsEditor:
      if (!ParseBool(s[1], &state.isEditor))
        PrintCorruptMessage("Parameter for 'isEditor' should be 'true' or 'false'", s, n);
      break;
    case Command::SetMetaData: SetMetadataEntry(state, s[1], s[2]); break;
    case Command::SetUserMetaData: SetUserMetadataEntry(state, s[1], s[2]); break;
    case Command::SetAppName: state.appName = s[1]; break;
    case Command::SetVendor: state.vendor = s[1]; break;
    case Command::SetInfo: state.info = s[1]; break;
    case Command::SetShowDialog:
      if (!ParseBool(s[1], &state.showDialog))
        PrintCorruptMessage("Parameter for 'SetShowDialog' should be 'true' or 'false'", s, n);
      break;
    case Command::SetBugReporterAppPath: state.bugReporterAppPath = s[1]; break;
    case Command::SetCrashReportPath: state.crashReportPath = FixPathSlashes(s[1]); break;
    case Command::SetAnalyticsCrashFilePath: state.analyticsCrashFilePath = FixPathSlashes(s[1]); break;
    case Command::SetAnalyticsCrashBackupFilePath:
      state.analyticsCrashBackupFilePath = FixPathSlashes(s[1]);
      break;
    case Command::SetAnalyticsURL: state.analyticsUrl = s[1]; break;
    case Command::SetAnalyticsCrashEventString: state.analyticsCrashEventString = s[1]; break;
    case Command::AddDeviceInfo: state.deviceInfo = s[1]; break;
    case Command::SetOrreryCrashFilePath: state.orreryCrashFilePath = FixPathSlashes(s[1]); break;
    case Command::SetOrrerySessionId: state.orrerySessionId = s[1]; break;
    case Command::SetMonoPath: state.monoPath = FixPathSlashes(s[1]); break;
    case Command::SetLogBufferSize: {
      uint32_t size = 0;
      // A text that is no number, or one above the 32-bit range, leaves the buffer size alone
      // without a log line. An empty text parses as 0.
      if (ParseDecimal<uint32_t>(s[1], std::numeric_limits<uint32_t>::max(), &size))
        state.logMessages.Resize(size);
      break;
    }
    case Command::RecordLogMessage: ParseLogMessageCommand(state, s[1], s[2], s[3], s[4]); break;
  }
}

// Cuts the payload at its zero bytes. "SetVendor", zero, "abc", zero is 14 bytes: the strings end
// at 9 and 13, the offset reaches 14 and the loop stops with n = 2. The closing zero therefore
// adds no empty string of its own.
void SplitMessagePayload(CommandSink& sink, const char* bytes, size_t size) {
  if (!bytes || size == 0) return;
  std::vector<std::string> strings;
  size_t offset = 0, n = 0;
  while (offset < size) {
    const void* nul = memchr(bytes + offset, 0, size - offset);
    // A last string without a zero byte runs to the end of the payload.
    size_t end = nul ? (size_t)((const char*)nul - bytes) : size;
    // Later strings are still counted, so the log and the count check see the true number.
    if (strings.size() < kKeptStrings) strings.emplace_back(bytes + offset, end - offset);
    ++n;
    offset = end + 1;
  }
  ProcessCommandMessage(sink, strings, n);
}

void CommandSink::OnMessage(const char* bytes, size_t size) { SplitMessagePayload(*this, bytes, size); }

// A pipe may deliver fewer bytes than asked for, so this reads on until all n are in. On false the
// reason is in GetLastError, where Run picks it up.
bool ReadExact(HANDLE handle, void* buffer, uint64_t n) {
  char* p = static_cast<char*>(buffer);
  uint64_t done = 0;
  DWORD emptyReads = 0;
  while (done < n) {
    uint64_t want = n - done;
    // ReadFile takes a 32-bit count; a larger request is split over several turns.
    DWORD request = want > 0xFFFFFFFFull ? 0xFFFFFFFFu : (DWORD)want;
    DWORD got = 0;
    if (!ReadFile(handle, p + done, request, &got, nullptr)) return false;
    if (got == 0) {
      // Only a file at its end gives nothing for ever, and looping on that would spin.
      if (GetFileType(handle) != FILE_TYPE_PIPE) {
        // Run counts this code as a normal end of input.
        SetLastError(ERROR_NO_MORE_ITEMS);
        return false;
      }
      // On a pipe an empty read is the other end's zero-byte write: more may follow, and the
      // first is read past at once. A run of them (a closed pipe that reads as empty, as Wine
      // reports a Linux pipe) backs off up to 100 ms a read instead of spinning.
      if (emptyReads > 0) Sleep(emptyReads < 7 ? 1u << (emptyReads - 1) : 100);
      ++emptyReads;
      continue;
    }
    // Any data ends the run, so the next empty read is again passed without a wait.
    emptyReads = 0;
    done += got;
  }
  return true;
}

PayloadBuffer::~PayloadBuffer() {
  if (data_) HeapFree(GetProcessHeap(), 0, data_);
}

// Sets the size and enlarges the block when needed; it never gives memory back, so one buffer
// serves all messages. Added bytes are not cleared. On false the old block, capacity and size are
// still in place, because a failed HeapReAlloc leaves its block alone.
bool PayloadBuffer::Resize(size_t size) {
  if (size > capacity_) {
    // Doubling keeps the copies few; the room never runs far ahead of what was asked.
    size_t room = capacity_ * 2 > size ? capacity_ * 2 : size;
    void* grown = data_ ? HeapReAlloc(GetProcessHeap(), 0, data_, room) : HeapAlloc(GetProcessHeap(), 0, room);
    // If the doubled size is not to be had, the exact size may still be.
    if (!grown && room > size) {
      room = size;
      grown = data_ ? HeapReAlloc(GetProcessHeap(), 0, data_, room) : HeapAlloc(GetProcessHeap(), 0, room);
    }
    if (!grown) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    data_ = static_cast<char*>(grown);
    capacity_ = room;
  }
  size_ = size;
  return true;
}

bool ReadPayload(HANDLE handle, PayloadBuffer& buffer, uint64_t length) {
  // Drops the previous message but keeps its memory for this one.
  if (!buffer.Resize(0)) return false;
  uint64_t done = 0;
  while (done < length) {
    // A length of 2.5 MiB is read in steps of 1, 1 and 0.5 MiB, and the buffer grows just ahead of
    // each.
    const uint64_t chunk = length - done < kPayloadChunk ? length - done : kPayloadChunk;
    if (!buffer.Resize((size_t)(done + chunk))) return false;
    // Data() is asked for again on each turn, as growing may have moved the block.
    if (!ReadExact(handle, buffer.Data() + done, chunk)) return false;
    done += chunk;
  }
  return true;
}

// The reader takes over the input handle; Stop or the destructor closes it.
MessagePipeReader::MessagePipeReader(HANDLE input, CommandSink& sink) : input_(input), sink_(sink) {
  InitializeCriticalSection(&dispatchLock_);
}

// The critical section is deleted last, as the thread may still be inside it until Stop has
// returned.
MessagePipeReader::~MessagePipeReader() {
  if (input_ != INVALID_HANDLE_VALUE) {
    CloseHandle(input_);
    input_ = INVALID_HANDLE_VALUE;
  }
  if (thread_ != INVALID_HANDLE_VALUE) {
    Stop();
    CloseThreadHandle();
  }
  DeleteCriticalSection(&dispatchLock_);
}

bool MessagePipeReader::Start() {
  // Set before the thread exists, because Run reads it at once. The thread works on this copy, so
  // it does not depend on input_, which Stop overwrites.
  threadInput_ = input_;
  // CreateThread reports failure as null, while thread_ means "no thread" by INVALID_HANDLE_VALUE;
  // the local keeps the two apart.
  HANDLE t = CreateThread(nullptr, 0, &MessagePipeReader::ThreadMain, this, 0, nullptr);
  if (!t) return false;
  thread_ = t;
  return true;
}

void MessagePipeReader::CloseThreadHandle() {
  if (thread_ != INVALID_HANDLE_VALUE) {
    CloseHandle(thread_);
    thread_ = INVALID_HANDLE_VALUE;
  }
}

DWORD WINAPI MessagePipeReader::ThreadMain(LPVOID reader) { return static_cast<MessagePipeReader*>(reader)->Run(); }

// Reads and dispatches frames until asked to stop or until the input ends. The return value
// becomes the thread's exit code: 0 for an ordinary end, else the Win32 error.
DWORD MessagePipeReader::Run() {
  const HANDLE input = threadInput_;
  PayloadBuffer buffer;
  bool readFailed = false;
  while (!stop_.load()) {
    uint64_t length = 0;
    // True only around the read of a length. By then the frame before has been dispatched
    // completely, which is what CatchUp relies on.
    awaitingFrame_ = true;
    const bool gotLength = ReadExact(input, &length, sizeof length);
    awaitingFrame_ = false;
    // Counted after the flag has dropped, so CatchUp can tell that a frame began between its two
    // looks even when the reader is already waiting again.
    ++frames_;
    if (!gotLength) {
      readFailed = true;
      break;
    }
    if (length > kMaxPayload) {
      // An oversized frame cannot be skipped: nothing after it can be trusted.
      SetLastError(ERROR_INVALID_DATA);
      readFailed = true;
      break;
    }
    if (!ReadPayload(input, buffer, length)) {
      readFailed = true;
      break;
    }
    // Makes sure that the payload ends in a zero byte. An empty frame becomes a single zero, which
    // splits into one empty string and is reported as an unknown message.
    if (length == 0 || buffer.Data()[length - 1] != 0) {
      if (!buffer.Resize((size_t)length + 1)) {
        readFailed = true;
        break;
      }
      buffer.Data()[length] = 0;
    }
    // Held for the whole dispatch, so Stop can wait for a message to be finished before it ends
    // the thread by force.
    EnterCriticalSection(&dispatchLock_);
    sink_.OnMessage(buffer.Data(), buffer.Size());
    LeaveCriticalSection(&dispatchLock_);
  }
  // A loop left through stop_ has no error to report.
  if (!readFailed) return 0;
  DWORD err = GetLastError();
  // The writer closing its end, a read cancelled by Stop and the end of a file are ordinary ways
  // to finish, not errors.
  if (err == ERROR_BROKEN_PIPE || err == ERROR_OPERATION_ABORTED || err == ERROR_NO_MORE_ITEMS) return 0;
  return err;
}

// Waits until everything written to the pipe so far has been applied to the state. True also means
// that there is no reader or that it has ended; false means the time ran out with data still
// pending or a message still in work.
bool MessagePipeReader::CatchUp(DWORD timeoutMs) {
  if (thread_ == INVALID_HANDLE_VALUE) return true;
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    if (WaitForSingleObject(thread_, 0) == WAIT_OBJECT_0) return true;  // the reader has ended
    DWORD available = 0;
    // A failed peek counts as empty, as a broken pipe has nothing more to give.
    const bool empty = !PeekNamedPipe(input_, nullptr, 0, nullptr, &available, nullptr) || available == 0;
    if (empty && awaitingFrame_) {
      // A read may have just taken the last bytes without having returned yet: caught up only
      // when the reader still waits a moment later and has read no frame meanwhile.
      const uint32_t seen = frames_;
      Sleep(10);
      if (awaitingFrame_ && frames_ == seen &&
          (!PeekNamedPipe(input_, nullptr, 0, nullptr, &available, nullptr) || available == 0))
        return true;
      continue;
    }
    // Tested after the look at the pipe, so a timeout of 0 still gets one look.
    if (GetTickCount64() >= deadline) return false;
    Sleep(1);
  }
}

// Ends the thread and returns its exit code. The thread handle stays open for CloseThreadHandle,
// and without a thread the result is 0.
DWORD MessagePipeReader::Stop() {
  if (thread_ == INVALID_HANDLE_VALUE) return 0;
  // Set before the read is cancelled, so a reader that is busy with a message leaves the loop
  // afterwards instead of starting another read.
  stop_.store(1);
  if (input_ != INVALID_HANDLE_VALUE) {
    CloseHandle(input_);
    input_ = INVALID_HANDLE_VALUE;
  }
  DWORD code = 0;
  // CancelSynchronousIo is looked up at run time, so the handler also starts where Kernel32 does
  // not export it; the branches below cover that case.
  HMODULE kernel = LoadSystemLibrary("Kernel32.dll");
  typedef BOOL(WINAPI * CancelSynchronousIoFn)(HANDLE);
  CancelSynchronousIoFn cancel =
      kernel ? reinterpret_cast<CancelSynchronousIoFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "CancelSynchronousIo")))
             : nullptr;
  if (cancel) {
    // Cancelling fails while the thread is not inside a blocking call, for example during a
    // dispatch. It is then tried again after up to a second, until it works or the thread has
    // ended.
    while (!cancel(thread_) && GetLastError() != 0 && WaitForSingleObject(thread_, 0) == WAIT_TIMEOUT)
      WaitForSingleObject(thread_, 1000);
    // No time limit here: the read has been cancelled or the thread is already gone.
    WaitForSingleObject(thread_, INFINITE);
    GetExitCodeThread(thread_, &code);
  } else if (WaitForSingleObject(thread_, 1000) == WAIT_OBJECT_0) {
    GetExitCodeThread(thread_, &code);
  } else {
    // Waits for a message in progress, so the thread is not ended while OnMessage runs and perhaps
    // holds the state mutex.
    EnterCriticalSection(&dispatchLock_);
    TerminateThread(thread_, 0);
    LeaveCriticalSection(&dispatchLock_);
    code = 0;
  }
  // Balances the LoadSystemLibrary call above; the function pointer is not used after this.
  if (kernel) FreeLibrary(kernel);
  return code;
}
