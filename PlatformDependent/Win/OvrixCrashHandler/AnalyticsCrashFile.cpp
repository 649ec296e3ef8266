/*
 * Keeps one analytics crash file on disk in step with the crash record held in memory.
 * CreateAndPrepareCrashFile checks the editor's event text, opens the file and stores the header
 * line and the parsed event in the object. After that, UpdateCrashFileDetails replaces the value
 * text inside the event, and RewriteCrashFile writes header and event again from the first byte
 * and then refreshes the backup copy. Updating, rewriting and WriteJSONFile do nothing unless
 * creation has succeeded, which isOpen records.
 */
#include "AnalyticsCrashFile.h"

#include <shlobj.h>

#include <cstring>

#include "HandlerFolders.h"
#include "Modules/JSONSerialize/Public/JSONRapidjson.h"

#include <rapidjson/stringbuffer.h>

const WCHAR kPendingCrashFolderName[] = TEXT("OvrixKVTCrashes");
const WCHAR kFallbackHeaderName[] = TEXT(".header");

// The suffix test looks at the last four characters only: "a.tmp" and ".tmp" itself are refused,
// "a.tmp2" passes. The fallback header lives in the same folder, so without the name test it would
// be uploaded as if it were a crash.
bool IsPendingCrashFileName(const WideText& name) {
  static const WideText kTmp = TEXT(".tmp");
  if (name.empty() || name == kFallbackHeaderName) return false;
  return !(name.size() >= kTmp.size() && name.compare(name.size() - kTmp.size(), kTmp.size(), kTmp) == 0);
}

std::string CompactJSON(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Lengths are compared before bytes, so "key" does not match "key2". With duplicate names the
// lowest index wins. The result points into the object's own storage and must not be kept across
// adding or removing members.
rapidjson::Value* JsonMember(rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  const size_t length = strlen(name);
  auto first = object.MemberBegin();
  for (rapidjson::SizeType i = 0; i < object.MemberCount(); ++i) {
    auto& member = first[i];
    if (member.name.GetStringLength() == length && memcmp(member.name.GetString(), name, length) == 0)
      return &member.value;
  }
  return nullptr;
}

namespace {

// msg.eventData of the event, when both are objects.
rapidjson::Value* EventData(rapidjson::Value& root) {
  rapidjson::Value* msg = JsonMember(root, "msg");
  rapidjson::Value* data = msg ? JsonMember(*msg, "eventData") : nullptr;
  return data && data->IsObject() ? data : nullptr;
}

// The result is not looked at: a folder that already exists also gives an error code, and one that
// is really missing shows up when the caller's CreateFileW fails.
void CreateParentFolders(const WideText& path) {
  WideText parent = GetParentFolder(path);
  if (!parent.empty()) SHCreateDirectoryExW(nullptr, parent.c_str(), nullptr);
}

}  // namespace

AnalyticsCrashFile::AnalyticsCrashFile(CrashHandlerState& s) : state(s) {}

AnalyticsCrashFile::~AnalyticsCrashFile() { CloseCrashFile(nullptr); }

// Every check of the event comes before CreateFileW, because CREATE_ALWAYS empties a file that is
// already there. The members change only once the handle is valid, so a failed call leaves the
// object as it was.
bool AnalyticsCrashFile::CreateAndPrepareCrashFile() {
  if (!state.isEditor) {
    LogPrintf("CreateAndPrepareCrashFile called from non-editor. This shouldn't be possible\n");
    return false;
  }
  const std::string& text = state.analyticsCrashEventString;
  if (text.empty()) {
    LogPrintf("CreateAndPrepareCrashFile: No crash event string received from editor\n");
    return false;
  }
  if (state.analyticsCrashFilePath.empty()) {
    LogPrintf("CreateAndPrepareCrashFile: No crash file path configured\n");
    return false;
  }
  // The header is everything before the first line feed, and whatever stands between it and the
  // first brace is skipped: "H\n  {...}" gives the header "H" and parsing starts at the brace.
  const size_t lineFeed = text.find('\n');
  if (lineFeed == std::string::npos) {
    LogPrintf("CreateAndPrepareCrashFile: No newline separator in crash event string\n");
    return false;
  }
  const size_t brace = text.find('{', lineFeed + 1);
  if (brace == std::string::npos) {
    LogPrintf("CreateAndPrepareCrashFile: No JSON object after newline in crash event string\n");
    return false;
  }
  // The event text ends at its first NUL byte, as the editor's C string did.
  rapidjson::Document parsed;
  parsed.Parse(text.c_str() + brace);
  if (parsed.HasParseError() || !parsed.IsObject()) {
    LogPrintf("CreateAndPrepareCrashFile: Failed to parse event body JSON (error %u at offset %llu)\n",
              (unsigned)parsed.GetParseError(), (unsigned long long)(parsed.HasParseError() ? parsed.GetErrorOffset() : 0));
    return false;
  }
  rapidjson::Value* data = EventData(parsed);
  if (!data) return false;
  // The event must already have a value member, since UpdateCrashFileDetails only replaces an
  // existing value and does not add one.
  const rapidjson::Value* key = JsonMember(*data, "key");
  if (!key || !key->IsString() || key->GetStringLength() != 12 || memcmp(key->GetString(), "CrashDetails", 12) != 0)
    return false;
  if (!JsonMember(*data, "value")) return false;

  const WideText path = Utf8ToWide(state.analyticsCrashFilePath);
  CreateParentFolders(path);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    LogPrintf("CreateAndPrepareCrashFile: Failed to create file \"%s\" (error %lu)\n",
              state.analyticsCrashFilePath.c_str(), (unsigned long)GetLastError());
    return false;
  }
  // Swap exchanges the allocators along with the trees, so the nodes stay valid after `parsed`
  // goes out of scope.
  event.Swap(parsed);
  header = text.substr(0, lineFeed);
  file = h;
  isOpen = true;
  RewriteCrashFile();
  return true;
}

// The order matters: a failed rewind or write returns before the cut and the backup, so the backup
// keeps its last complete text. A failed cut or flush is only logged, and the backup is still
// written.
void AnalyticsCrashFile::RewriteCrashFile() {
  if (!isOpen) return;
  const std::string json = CompactJSON(event);
  const std::string text = header + "\n" + json;
  const char* path = state.analyticsCrashFilePath.c_str();
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    LogPrintf("Failed to set file pointer to beginning for \"%s\" (error %lu)\n", path, (unsigned long)GetLastError());
    return;
  }
  DWORD written = 0;
  const DWORD length = (DWORD)text.size();
  if (!WriteFile(file, text.data(), length, &written, nullptr) || written != length) {
    LogPrintf("Failed to write JSON to \"%s\" (WriteFile failed, error %lu, bytesWritten %lu, expected %lu)\n", path,
              (unsigned long)GetLastError(), (unsigned long)written, (unsigned long)length);
    return;
  }
  // A shorter text than before must leave no old tail.
  if (!SetEndOfFile(file))
    LogPrintf("Failed to truncate file \"%s\" after write (SetEndOfFile failed, error %lu)\n", path,
              (unsigned long)GetLastError());
  if (!FlushFileBuffers(file))
    LogPrintf("Failed to flush file buffers for \"%s\" (FlushFileBuffers failed, error %lu)\n", path,
              (unsigned long)GetLastError());
  WriteCrashFileBackup(text);
}

// The record goes in as a JSON string within the event, so its quotes are escaped once more on
// disk. is_hashed must be set before ToJSON, because it selects the anonymised threads and
// modules; it stays set in the caller's record.
void AnalyticsCrashFile::UpdateCrashFileDetails(KVTCrashDetails& details) {
  if (!isOpen) return;
  rapidjson::Value* data = EventData(event);
  if (!data) return;
  rapidjson::Value* value = JsonMember(*data, "value");
  if (!value) return;
  details.is_hashed = true;
  const EngineString json = details.ToJSON();
  // Passing the allocator makes the value copy the text; without it the event would point into
  // `json`, which ends with this function.
  value->SetString(json.c_str(), (rapidjson::SizeType)json.size(), event.GetAllocator());
  RewriteCrashFile();
}

// An empty backup path means no backup is wanted and counts as success. Unlike the crash file, the
// backup is opened and closed on each write, so it is not locked between updates.
bool AnalyticsCrashFile::WriteCrashFileBackup(const std::string& text) {
  if (backupPath.empty()) return true;
  const WideText path = Utf8ToWide(backupPath);
  CreateParentFolders(path);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    LogPrintf("Failed to create backup file \"%s\" (error %lu)\n", backupPath.c_str(), (unsigned long)GetLastError());
    return false;
  }
  DWORD written = 0;
  const bool ok = WriteFile(h, text.data(), (DWORD)text.size(), &written, nullptr) && written == text.size();
  // Taken before CloseHandle, which may change the last error.
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) {
    LogPrintf("Failed to write backup file \"%s\" (error %lu)\n", backupPath.c_str(), (unsigned long)error);
    return false;
  }
  return true;
}

// Writes the record alone, with no header or event around it, and from the plain threads and
// modules. The flag stays off afterwards, which does not affect the crash file because
// UpdateCrashFileDetails sets it again itself.
bool AnalyticsCrashFile::WriteJSONFile(const WideText& path, KVTCrashDetails& details) {
  if (!isOpen) return false;
  const WideText folder = GetParentFolder(path);
  const int rc = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  // SHCreateDirectoryExW returns a Win32 code, which is converted for the test and the log. A
  // folder that exists is no error, and other failures do not stop here: opening the file decides.
  const HRESULT hr = rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32((DWORD)rc);
  if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) && hr != HRESULT_FROM_WIN32(ERROR_FILE_EXISTS))
    LogPrintf("Failed to create directory for crash report file: %s (HRESULT: 0x%lx)\n", WideToUtf8(folder).c_str(),
              (unsigned long)(uint32_t)hr);
  details.is_hashed = false;
  const EngineString json = details.ToJSON();
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool ok = h != INVALID_HANDLE_VALUE;
  if (ok) {
    DWORD written = 0;
    ok = WriteFile(h, json.c_str(), (DWORD)json.size(), &written, nullptr) && written == json.size();
    CloseHandle(h);
  }
  if (!ok) {
    LogPrintf("Failed to write JSON to file: %s ", WideToUtf8(path).c_str());
    return false;
  }
  return true;
}

// *error is written only when CloseHandle fails, so a caller that reads it must set it first.
// Whatever the result, the object ends up not open, and a second call, such as the destructor's,
// finds no handle to close. The backup path is kept.
bool AnalyticsCrashFile::CloseCrashFile(DWORD* error) {
  bool ok = true;
  if (file != INVALID_HANDLE_VALUE) {
    if (!CloseHandle(file)) {
      ok = false;
      if (error) *error = GetLastError();
    }
    file = INVALID_HANDLE_VALUE;
  }
  isOpen = false;
  event.SetNull();
  header.clear();
  return ok;
}
