// The analytics crash file of an editor run: the editor's metrics header line, a line feed and the
// crash event JSON whose msg.eventData.value carries the details record as JSON text. Held open
// without sharing from creation to close, so an upload running meanwhile cannot take it.
#pragma once
#include <windows.h>

#include <string>

#include "CrashPieces.h"

// The folder under the temporary folder whose files upload mode sends, and what it skips there.
extern const WCHAR kPendingCrashFolderName[];
extern const WCHAR kFallbackHeaderName[];
// A file of the pending folder that upload mode treats as an analytics crash file.
bool IsPendingCrashFileName(const WideText& name);

// The value's compact JSON text.
std::string CompactJSON(const rapidjson::Value& value);
// The first member of an object with exactly this name (embedded NULs included); null when none
// or when the value is no object.
rapidjson::Value* JsonMember(rapidjson::Value& object, const char* name);

class AnalyticsCrashFile : public KVTCrashFile {
 public:
  explicit AnalyticsCrashFile(CrashHandlerState& state);
  ~AnalyticsCrashFile() override;

  bool CreateAndPrepareCrashFile() override;
  void SetBackupPath(const std::string& path) override { backupPath = path; }
  void UpdateCrashFileDetails(KVTCrashDetails& details) override;
  bool WriteJSONFile(const WideText& path, KVTCrashDetails& details) override;
  bool CloseCrashFile(DWORD* error) override;

  void RewriteCrashFile();
  bool WriteCrashFileBackup(const std::string& text);
  bool IsOpen() const { return isOpen; }

 private:
  CrashHandlerState& state;
  rapidjson::Document event;
  std::string header;
  std::string backupPath;
  HANDLE file = INVALID_HANDLE_VALUE;
  bool isOpen = false;
};
