/*
 * Routes log text to listeners and to the console. A record's flags pick a log type for the
 * listeners and, by a separate set of masks, a print level. FormatLogMessage first broadcasts the
 * message, then prints it through one of the level functions, which end in LogWriteV. The callback
 * list has its own mutex, while the print hook and the output stream are atomics.
 */
#include "Runtime/Logging/LogAssert.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Runtime/Core/Containers/String.h"
#include "Runtime/Threads/Mutex.h"
#include "Runtime/Utilities/Word.h"

namespace {

// Held as a plain pointer: the function type carries the platform's va_list attributes.
std::atomic<void*> g_PrintHook{nullptr};
std::atomic<FILE*> g_StdOut{nullptr};

Mutex g_LogCallbackMutex;
// Sentinel of the circular list.
LogCallback g_LogCallbacks = {&g_LogCallbacks, &g_LogCallbacks, nullptr};

typedef void (*LogPrinter)(const char* format, ...);

bool TypeAllowsStack(int type) { return type != 3; }

// The first match wins, and the masks differ from those of LogTypeFromFlags: 0x300 gives level 2
// here but type 0 there.
LogPrinter PrinterFromFlags(int32_t flags) {
  if (flags & 0x404) return LogPrintfLevel3;
  if (flags & 0x280) return LogPrintfLevel2;
  if (flags & 0x200002) return LogPrintfLevel1;
  return LogPrintfLevel0;
}

}  // namespace

void SetPrintHook(PrintHook hook) { g_PrintHook.store(reinterpret_cast<void*>(hook)); }
PrintHook GetPrintHook() { return reinterpret_cast<PrintHook>(g_PrintHook.load()); }

void LogWriteV(uint32_t level, const char* format, va_list args) {
  // Each consumer formats from its own copy of the list: a va_list is used up by one pass.
  if (PrintHook hook = GetPrintHook()) {
    va_list forHook;
    va_copy(forHook, args);
    const bool goOn = hook(level, format, forHook);
    va_end(forHook);
    if (!goOn) return;
  }
  FILE* out = g_StdOut.load();
  // Two threads may both find null here; they store the same stdout, so the race changes nothing.
  if (!out) {
    out = stdout;
    g_StdOut.store(out);
  }
  if (!out) return;
  va_list forStream;
  va_copy(forStream, args);
  vfprintf(out, format, forStream);
  va_end(forStream);
  fflush(out);
}

#define LOG_PRINTF_AT(name, level)      \
  void name(const char* format, ...) {  \
    va_list args;                       \
    va_start(args, format);             \
    LogWriteV(level, format, args);     \
    va_end(args);                       \
  }
LOG_PRINTF_AT(LogPrintf, 5)
LOG_PRINTF_AT(LogPrintfLevel0, 0)
LOG_PRINTF_AT(LogPrintfLevel1, 1)
LOG_PRINTF_AT(LogPrintfLevel2, 2)
LOG_PRINTF_AT(LogPrintfLevel3, 3)
#undef LOG_PRINTF_AT

void RegisterLogCallback(LogCallback* entry) {
  MutexLock lock(g_LogCallbackMutex);
  entry->next = &g_LogCallbacks;
  // The sentinel's previous is the tail, so new entries go last; in an empty list the entry links
  // to the sentinel on both sides.
  entry->previous = g_LogCallbacks.previous;
  g_LogCallbacks.previous->next = entry;
  g_LogCallbacks.previous = entry;
}

void UnregisterLogCallback(LogCallback* entry) {
  MutexLock lock(g_LogCallbackMutex);
  // A null next marks an entry already taken out, so a second call does nothing.
  if (!entry->next) return;
  entry->previous->next = entry->next;
  entry->next->previous = entry->previous;
  entry->next = entry->previous = nullptr;
}

void BroadcastLogMessage(int logType, const char* format, ...) {
  va_list args;
  va_start(args, format);
  {
    // The lock is held during the callbacks, so another thread's unregister waits until the whole
    // round is over.
    MutexLock lock(g_LogCallbackMutex);
    for (LogCallback* e = g_LogCallbacks.next; e != &g_LogCallbacks; e = e->next) {
      va_list each;
      va_copy(each, args);
      e->callback(logType, format, each);
      va_end(each);
    }
  }
  va_end(args);
}

int LogTypeFromFlags(int32_t flags) {
  if (flags & 0x20000) return 4;
  // Tested before the assertion mask: flags 0x3 give type 0, not 1.
  if (flags & 0x951) return 0;
  if (flags & 0x200002) return 1;
  if (flags & 0x1280) return 2;
  return 3;
}

void SubmitLogRecord(const LogRecord& record) {
  const int type = LogTypeFromFlags(record.flags);
  if ((record.flags & kLogFlagAsSubmitted) && !(record.flags & kLogFlagNoStack) && TypeAllowsStack(type)) {
    FormatLogMessage(record);
    return;
  }
  // There is no stack-trace source in this program: the texts are left empty.
  LogRecord copy = record;
  copy.assertionDetail = "";
  copy.stackTrace = "";
  FormatLogMessage(copy);
}

void FormatLogMessage(const LogRecord& record) {
  const int type = LogTypeFromFlags(record.flags);
  const char* message = record.message ? record.message : "";
  if (type == 1) {
    core::string t(message, kMemTempAlloc);
    if (record.assertionDetail && *record.assertionDetail) {
      t.push_back('\n');
      t.append(record.assertionDetail);
    }
    BroadcastLogMessage(type, "Assertion failed: %s\n\n", t.c_str());
  } else {
    BroadcastLogMessage(type, "%s\n\n", message);
  }

  const LogPrinter printer = PrinterFromFlags(record.flags);
  // Built from the bare message: the assertion detail goes to the listeners but is not printed.
  core::string text = core::string::borrowed(message, kMemTempAlloc);
  ReplaceAllInString(text, "\r\n", "\n");
  // The text ends in a newline from here on; an empty message prints as a blank line.
  if (text.empty() || text.back() != '\n') text.push_back('\n');

  const char* stack = record.stackTrace;
  // Either bit of kLogFlagForceStack is enough to show the stack, even with kLogFlagNoStack or
  // type 3; a null or empty stack text is left out regardless.
  const bool useStack = stack && *stack &&
                        ((!(record.flags & kLogFlagNoStack) && TypeAllowsStack(type)) ||
                         (record.flags & kLogFlagForceStack));
  if (!useStack) {
    printer("%s", text.c_str());
    return;
  }
  core::string s = core::string::borrowed(stack, kMemTempAlloc);
  ReplaceAllInString(s, "\r\n", "\n");
  if (!s.empty() && s[0] == '\n') s.assign(s.data() + 1, s.size() - 1);
  if (s.empty() || s.back() != '\n') s.push_back('\n');
  const char* file = record.file ? record.file : "";
  if (record.line != 0 && *file && (record.flags & kLogFlagFileLine) && !strstr(file, "Debug.bindings.h")) {
    printer("%s%s\n(Filename: %s Line: %i)\n\n", text.c_str(), s.c_str(), file, record.line);
  } else {
    printer("%s%s\n", text.c_str(), s.c_str());
  }
}
