// Stand-in for the handler log file in builds whose platform layer has no file system yet: the
// option is accepted and says so; nothing is written.
#include "FileLogSink.h"

FileLogSink::FileLogSink(const char*) {
  LogPrintf("OvrixCrashHandler: the handler log file is not available in this build.\n");
}

FileLogSink::~FileLogSink() = default;

bool FileLogSink::Write(uint32_t, const char*, va_list) { return true; }

void FileLogSink::KeepInstalledLog() {}
