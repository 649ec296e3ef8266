// The analytics crash file over an outside crash event string: creation must refuse what it
// cannot use, and a created file must hold the header line and an event whose details value is
// exactly the record read from the same bytes (the upload's reader over outside text).
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "AnalyticsCrashFile.h"
#include "FuzzTarget.h"
#include "wincompat/testing_files.h"

TEMBRIX_FUZZ_TARGET(analytics_file) {
  static const bool made = CreateDirectoryW(TEXT("C:\\fuzz"), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
  (void)made;
  CrashHandlerState state;
  state.isEditor = true;
  state.analyticsCrashEventString.assign(reinterpret_cast<const char*>(data), size);
  state.analyticsCrashFilePath = "C:\\fuzz\\kvt_crash.json";

  KVTCrashDetails details;
  const size_t lineFeed = state.analyticsCrashEventString.find('\n');
  const std::string body = lineFeed == std::string::npos ? std::string() : state.analyticsCrashEventString.substr(lineFeed + 1);
  details.FromJSON(body.c_str());

  AnalyticsCrashFile file(state);
  if (!file.CreateAndPrepareCrashFile()) return;
  file.UpdateCrashFileDetails(details);

  std::ifstream in(wincompat::testing::HostPath(state.analyticsCrashFilePath), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  const std::string header = state.analyticsCrashEventString.substr(0, lineFeed);
  if (text.compare(0, header.size() + 1, header + "\n") != 0) abort();
  rapidjson::Document event;
  event.Parse(text.data() + header.size() + 1, text.size() - header.size() - 1);
  if (event.HasParseError() || !event.IsObject()) abort();
  const rapidjson::Value& value = event["msg"]["eventData"]["value"];
  const EngineString json = details.ToJSON();
  if (!value.IsString() || value.GetStringLength() != json.size() || memcmp(value.GetString(), json.c_str(), json.size()) != 0)
    abort();
  DWORD error = 0;
  if (!file.CloseCrashFile(&error)) abort();
  DeleteFileW(TEXT("C:\\fuzz\\kvt_crash.json"));
}
