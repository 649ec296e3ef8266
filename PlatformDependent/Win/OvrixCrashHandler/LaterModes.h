// The modes attach mode hands over to: the restart in upload mode and upload mode itself.
#pragma once
#include <windows.h>

#include <string>

#include "CrashHandlerState.h"
#include "WideText.h"

// The environment variable through which the upload-mode copy receives the user information of
// the events URL, which is never put on its command line.
extern const WCHAR kEventsUserInfoVariable[];

// The upload-mode copy's command line: the arguments quoted so that each arrives as one argument,
// the options passed on, "kvtUrl=" (only an http(s) URL, without its user information) and
// "kvtBackup=".
WideText BuildRespawnCommandLine(int count, LPWSTR* arguments, LPCWSTR rawCommandLine, const CrashHandlerState& state);
// The argument as one quoted argument by the command-line splitting rules.
void AppendQuotedArgument(WideText& line, const WideText& value);

// What upload mode reads from its arguments (the last of each prefix wins).
struct UploadModeArguments {
  bool hasUrl = false;
  std::string url;
  WideText kvtFile;
  WideText kvtBackup;
};
UploadModeArguments ReadUploadModeArguments(int count, LPWSTR* arguments);
// The result text printed for an upload-mode result code.
const char* UploadResultText(int code);
