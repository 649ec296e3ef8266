// Console and log-file output. Every line goes through LogWriteV: first to the installable print
// hook (which may swallow it), then to standard output, which is flushed. Error records raised
// inside the platform layer go through SubmitLogRecord/FormatLogMessage, which choose the level
// from the record's flags.
#pragma once
#include <cstdarg>
#include <cstdint>

// Levels 0 to 5; LogPrintf uses 5, records 0 to 3.
typedef bool (*PrintHook)(uint32_t level, const char* format, va_list args);
// The hook returns false when it has consumed the line.
void SetPrintHook(PrintHook hook);
PrintHook GetPrintHook();

void LogWriteV(uint32_t level, const char* format, va_list args);
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogPrintfLevel0(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogPrintfLevel1(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogPrintfLevel2(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogPrintfLevel3(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Listeners of formatted messages: a circular list guarded by a process-wide Mutex.
typedef void (*LogCallbackFunction)(int logType, const char* format, va_list args);
struct LogCallback {
  LogCallback* next;
  LogCallback* previous;
  LogCallbackFunction callback;
};
void RegisterLogCallback(LogCallback* entry);
void UnregisterLogCallback(LogCallback* entry);
// Calls every registered callback in list order with (type, format, arguments).
void BroadcastLogMessage(int logType, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Record flags.
enum LogRecordFlags : int32_t {
  kLogFlagError = 0x1,
  kLogFlagAssert = 0x2,
  kLogFlagForceStack = 0x300,
  kLogFlagTypeException = 0x20000,
  kLogFlagNoStack = 0x40000,
  kLogFlagAssertDetail = 0x200000,
  kLogFlagAsSubmitted = 0x400000,
  kLogFlagFileLine = 0x800000,
};

struct LogRecord {
  const char* message = "";
  const char* assertionDetail = nullptr;
  const char* stackTrace = nullptr;
  const char* file = "";
  int32_t line = 0;
  int32_t column = -1;
  int32_t flags = 0;
  int32_t identifier = 0;
  int32_t instanceId = 0;
  bool stripped = true;
  const char* extra = "";
};

// Log type of a record's flags (the first rule that matches): 4, 0, 1 (assertion), 2, else 3.
int LogTypeFromFlags(int32_t flags);
// Completes the record's texts and formats it.
void SubmitLogRecord(const LogRecord& record);
void FormatLogMessage(const LogRecord& record);
