/*
 * Copies printed lines into a log file through the process-wide print hook, which finds its sink
 * through one global pointer. Construction builds the path, clears old logs, opens the file and
 * then installs the hook. Destruction removes the hook, closes the file and deletes it unless
 * KeepInstalledLog was called.
 */
#include "FileLogSink.h"

#include <sys/stat.h>

#include <atomic>
#include <ctime>

namespace {
std::atomic<FileLogSink*> g_installedSink{nullptr};
constexpr time_t kOldLogSeconds = 86400;
}  // namespace

FileLogSink::FileLogSink(const char* modeWord) {
  path_ = BuildLogFilePath(modeWord);
  // Needs folder_, which BuildLogFilePath has just set.
  DeleteOldLogFiles();
  file_ = _wfopen(path_.c_str(), TEXT("w"));
  if (file_) {
    // Without buffering, lines already printed are not lost if the process ends abruptly.
    setvbuf(file_, nullptr, _IONBF, 0);
    g_installedSink = this;
    SetPrintHook(&FileLogSink::Write);
  }
}

FileLogSink::~FileLogSink() {
  if (g_installedSink == this) {
    SetPrintHook(nullptr);
    g_installedSink = nullptr;
  }
  MutexLock lock(mutex_);
  if (file_) {
    fclose(file_);
    file_ = nullptr;
    if (!keep_) DeleteFileW(path_.c_str());
  }
}

WideText FileLogSink::BuildLogFilePath(const char* modeWord) {
  DWORD pid = GetCurrentProcessId();
  std::string time = FormatUtcTimeText();
  WCHAR value[260] = {};
  DWORD n = GetEnvironmentVariableW(TEXT("OVRIX_CRASH_HANDLER_LOGS_DIR"), value, 260);
  // The call returns 0 for an unset variable and the needed size for one that does not fit, so
  // only 1 to 259 means a usable value.
  if (n >= 1 && n <= 259) folder_.assign(value, n);
  else folder_ = GetTempFolder() + TEXT("OvrixCrashHandlerLogs");
  // The file-system layer takes '/' only: with backslashes the missing parents would never be
  // made and the log would be lost.
  std::string folder8 = WideToUtf8(folder_);
  for (char& c : folder8)
    if (c == '\\') c = '/';
  MakeDirectoryRecursive(core::string_span(folder8));
  char name[256];
  snprintf(name, sizeof name, "OvrixCrashHandler_%s_%lu_%s.log", modeWord, (unsigned long)(uint32_t)pid,
           time.c_str());
  return folder_ + TEXT("\\") + Utf8ToWide(name);
}

void FileLogSink::DeleteOldLogFiles() {
  if (folder_.empty()) return;
  WideText pattern = folder_ + TEXT("\\OvrixCrashHandler_*.log");
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    WideText full = folder_ + TEXT("\\") + entry.cFileName;
    struct _stat status;
    // A log must be more than 86400 seconds, one day, old; at exactly that age it stays.
    if (_wstat(full.c_str(), &status) == 0 && time(nullptr) - status.st_mtime > kOldLogSeconds)
      DeleteFileW(full.c_str());
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

bool FileLogSink::Write(uint32_t, const char* format, va_list arguments) {
  FileLogSink* sink = g_installedSink;
  if (!sink) return true;
  MutexLock lock(sink->mutex_);
  if (sink->file_) vfprintf(sink->file_, format, arguments);
  return true;
}

void FileLogSink::KeepInstalledLog() {
  if (FileLogSink* sink = g_installedSink) sink->keep_ = true;
}
