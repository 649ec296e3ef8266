// The handler's own log file (--enable-file-log): every printed line also goes into it, and it is
// deleted at exit unless something made it worth keeping.
#pragma once
#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "HandlerFolders.h"
#include "FoundationUse.h"

class FileLogSink {
 public:
  // Opens the log file for the mode word ("attach" or "upload") and installs the print hook when
  // it opens.
  explicit FileLogSink(const char* modeWord);
  ~FileLogSink();
  FileLogSink(const FileLogSink&) = delete;
  FileLogSink& operator=(const FileLogSink&) = delete;

  // The print hook: writes the line to the file and lets it go on to standard output.
  static bool Write(uint32_t level, const char* format, va_list arguments);
  // Marks the installed sink's file to be kept (nothing happens when no sink is installed).
  static void KeepInstalledLog();

  const WideText& Folder() const { return folder_; }
  const WideText& Path() const { return path_; }
  bool IsOpen() const { return file_ != nullptr; }

 private:
  WideText BuildLogFilePath(const char* modeWord);
  void DeleteOldLogFiles();

  WideText folder_;
  FILE* file_ = nullptr;
  WideText path_;
  bool keep_ = false;
  Mutex mutex_;
};

