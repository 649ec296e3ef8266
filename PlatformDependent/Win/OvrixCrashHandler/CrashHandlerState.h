// What the player sent over the message pipe during one attach run: report settings, files to
// attach, analytics settings and the player's newest log lines.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>

#include "FoundationUse.h"

struct FileAttachment {
  std::string file;  // '/' already turned into '\'
  std::string description;
};

// One log line of the player.
struct LogMessage {
  EngineString message;  // at most 1024 bytes
  uint64_t timestamp = 0;
  int32_t framecount = 0;
  int16_t type = 0;

  static const char* GetTypeString() { return "LogMessage"; }
  // The frame count goes out as an unsigned number and the type as a signed one; the reader takes
  // the type as it takes any integer and keeps its low 16 bits.
  template <class TransferType>
  void Transfer(TransferType& transfer) {
    transfer.Transfer(message, "message");
    transfer.Transfer(timestamp, "ts");
    uint32_t frame = (uint32_t)framecount;
    transfer.Transfer(frame, "frame");
    framecount = (int32_t)frame;
    int32_t wideType = type;
    transfer.Transfer(wideType, "type");
    type = (int16_t)wideType;
  }
};

// The newest log lines, in a ring of at most 50 slots.
class LogMessageRing {
 public:
  LogMessageRing();
  void Record(const char* message, size_t length, uint64_t timestamp, int32_t framecount, int16_t type);
  void Resize(uint32_t newSize);
  // Copies of the recorded messages, oldest first.
  EngineArray<LogMessage> Snapshot();
  uint32_t SlotCount();

 private:
  EngineArray<LogMessage> SnapshotLocked();

  uint8_t full_ = 0;
  uint32_t writePosition_ = 0;
  EngineArray<LogMessage> slots_;
  Mutex mutex_;
};

class CrashHandlerState {
 public:
  CrashHandlerState();
  // The metadata value under "ReportJson", when the player sent one.
  std::optional<std::string> GetReportJson() const;

  std::map<std::string, std::string> metadata;
  std::list<FileAttachment> filesToAttach;
  std::string bugReporterAppPath;
  std::string crashReportPath;
  std::string appName = "<unknown>";
  std::string vendor;
  std::string info = "<not set>";
  std::string monoPath;
  std::string analyticsCrashFilePath;
  std::string analyticsCrashBackupFilePath;
  std::string analyticsUrl;
  std::string analyticsCrashEventString;
  std::string deviceInfo;
  std::string orreryCrashFilePath;
  std::string orrerySessionId;
  bool showDialog = true;
  bool isEditor = false;
  std::map<EngineString, EngineString> userMetadata;
  LogMessageRing logMessages;
};
