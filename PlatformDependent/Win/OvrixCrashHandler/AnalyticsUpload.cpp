/*
 * Sends the crash files waiting in the pending folder to the events endpoint and deletes those
 * that were accepted. UploadPendingCrashFiles opens each file without sharing, reads it, puts in
 * the fallback header when the file's own is not valid, and passes the text to UploadContent.
 * After a failure, RecordUploadErrors adds the reason to the crash record inside the event and the
 * file is rewritten, so it stays for a later run. One handle is held from reading to deletion,
 * which keeps other processes off the file meanwhile.
 */
#include "AnalyticsUpload.h"

#include <cstring>

#include "AnalyticsCrashFile.h"
#include "AnalyticsDetails.h"
#include "CrashHandler.h"
#include "DeviceInfo.h"
#include "FileLogSink.h"
#include "HandlerFolders.h"
#include "Modules/JSONSerialize/Public/JSONRapidjson.h"
#include "Runtime/Utilities/Word.h"


// One header per line: a blank at the start of a line would fold it into the line before.
const char kEventRequestHeaders[] = "Content-Type: application/json\r\nAccept: */*\r\n";

namespace {

// Three attempts have two pauses between them, so a locked fallback header costs about 100 ms of
// waiting at most.
constexpr int kFallbackAttempts = 3;
constexpr DWORD kFallbackRetryMs = 50;

// Header and rest (from the first line feed on); false when there is no line feed or it is the
// first byte.
bool SplitAtLineFeed(const char* content, size_t length, std::string& header, std::string& rest) {
  // The rest keeps its line feed, so callers can append it straight after a header: "H\n{}" gives
  // "H" and "\n{}".
  const char* lineFeed = length ? static_cast<const char*>(memchr(content, '\n', length)) : nullptr;
  if (!lineFeed || lineFeed == content) return false;
  header.assign(content, (size_t)(lineFeed - content));
  rest.assign(lineFeed, (size_t)(content + length - lineFeed));
  return true;
}

bool IsValidHeader(const std::string& header) {
  MetricsHeader parsed;
  ParseMetricsHeader(header.c_str(), parsed);
  return parsed.IsValid();
}

// The whole file through an open handle; false for a failed size query, an empty file or a
// failed read.
bool ReadAll(HANDLE file, std::string& out) {
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) return false;
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
  out.resize((size_t)size.QuadPart);
  // ReadFile takes a 32-bit count, so a larger file is read in pieces. A read of 0 bytes means the
  // file ended before its reported size; it has to count as failure, or the loop would not end.
  for (size_t done = 0; done < out.size();) {
    const size_t left = out.size() - done;
    DWORD got = 0;
    if (!ReadFile(file, &out[done], left > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)left, &got, nullptr) || got == 0)
      return false;
    done += got;
  }
  return true;
}

// Leaves the file pointer just behind the text and any older, longer tail in place.
// RewriteOpenFile relies on both, since SetEndOfFile cuts at the pointer.
bool WriteAllAtStart(HANDLE file, const std::string& text) {
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
  for (size_t done = 0; done < text.size();) {
    const size_t left = text.size() - done;
    DWORD written = 0;
    if (!WriteFile(file, text.data() + done, left > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)left, &written, nullptr) ||
        written == 0)
      return false;
    done += written;
  }
  return true;
}

// Replaces the file's bytes with `text`. The old end is cut off only after the whole text is in;
// a write that stops short puts the earlier bytes back, so the file never ends up as a mix or
// empty. False when the text did not go in.
bool RewriteOpenFile(HANDLE file, const std::string& text, const std::string& earlier) {
  if (WriteAllAtStart(file, text)) {
    SetEndOfFile(file);
    FlushFileBuffers(file);
    return true;
  }
  if (WriteAllAtStart(file, earlier)) {
    SetEndOfFile(file);
    FlushFileBuffers(file);
  }
  return false;
}

// Works through the open handle, which needs DELETE access; the file goes away when the handle is
// closed. Deleting by path would fail while the handle is open without sharing.
void MarkForDeletion(HANDLE file) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

WideText PendingCrashFolder() { return GetTempFolder() + kPendingCrashFolderName + TEXT("\\"); }

// Returns full paths, and an empty list when the folder does not exist. The search is finished
// before the caller touches a file, so deletions do not disturb it.
std::vector<WideText> ListPendingCrashFiles() {
  std::vector<WideText> out;
  const WideText folder = PendingCrashFolder();
  WIN32_FIND_DATAW entry = {};
  HANDLE find = FindFirstFileW((folder + TEXT("*")).c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    // In a do-while loop, continue jumps to the condition, so the search still moves on to the
    // next entry.
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const WideText name = entry.cFileName;
    if (IsPendingCrashFileName(name)) out.push_back(folder + name);
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return out;
}

// `result` is written only for an invalid header or a failed post. For empty content, a missing
// line feed or a success it stays as the caller passed it.
bool KVTCrashUploader::UploadContent(const char* content, size_t length, UploadResult& result) {
  if (!content || length == 0) {
    LogPrintf("KVTCrashUploader::UploadContent: Empty content\n");
    return false;
  }
  std::string header, rest;
  if (!SplitAtLineFeed(content, length, header, rest)) {
    LogPrintf("KVTCrashUploader::UploadContent: Invalid crash report format\n");
    return false;
  }
  if (!IsValidHeader(header)) {
    LogPrintf("KVTCrashUploader::UploadContent: Invalid metrics header - missing required field(s). Header: %.*s\n",
              (int)header.size(), header.data());
    result.resultCode = kUploadInvalidMetricsHeader;
    return false;
  }
  // The header becomes the "common" object on the first line and the event follows on the next:
  // header H and rest "\n{...}" are sent as {"common":H}, a line feed and {...}.
  ChunkedTextBuilder builder(header.size() + rest.size());
  builder.Append("{\"common\":");
  builder.Append(header.data(), header.size());
  builder.Append("}");
  builder.Append(rest.data(), rest.size());
  const std::string body = builder.Join();
  const UploadResult sent = HttpPost(CrackUrl(EventsEndpointUrl.c_str()), kEventRequestHeaders, body.data(), body.size());
  if (sent.resultCode != kUploadOk) {
    LogPrintf("KVTCrashUploader::UploadContent: Failed (status: %d, HTTP: %lu, Win32: %lu)\n", (int)sent.resultCode,
              (unsigned long)sent.httpStatus, (unsigned long)sent.win32Error);
    FileLogSink::KeepInstalledLog();
    result = sent;
  }
  return sent.resultCode == kUploadOk;
}

// The record is JSON text inside a JSON string, so it is parsed in two steps and packed again the
// same way. If the outer layers cannot be unwrapped, the content comes back byte for byte.
std::string RecordUploadErrors(const char* content, size_t length, const UploadResult& result) {
  const std::string unchanged(content ? content : "", content ? length : 0);
  std::string header, rest;
  if (!SplitAtLineFeed(content, length, header, rest)) return unchanged;
  rapidjson::Document event;
  // `rest` begins with the line feed, which the parser skips as white space.
  event.Parse(rest.c_str(), rest.size());
  if (event.HasParseError() || !event.IsObject()) return unchanged;
  rapidjson::Value* msg = JsonMember(event, "msg");
  rapidjson::Value* data = msg && msg->IsObject() ? JsonMember(*msg, "eventData") : nullptr;
  rapidjson::Value* value = data && data->IsObject() ? JsonMember(*data, "value") : nullptr;
  if (!value || !value->IsString()) return unchanged;

  KVTCrashDetails details;
  const std::string text(value->GetString(), value->GetStringLength());
  // A text that does not parse leaves `details` at its defaults, so the new value then carries
  // little more than the errors added here.
  if (!details.FromJSON(text.c_str())) details.AddError("malformed_crash_json");
  if (result.resultCode == kUploadInvalidMetricsHeader) details.AddError("invalid_metrics_header");
  else if (result.resultCode != kUploadOk) details.AddError(PrintfToString("upload:%d", (int)result.resultCode));
  // One failure can add several entries: an HTTP status of 503 adds "upload_http:503" next to the
  // "upload:" entry, while a status of 0 adds none. AddError keeps five, so repeated failures push
  // out the oldest entries.
  if (result.httpStatus != 0 && (result.httpStatus < 200 || result.httpStatus > 299))
    details.AddError(PrintfToString("upload_http:%lu", (unsigned long)result.httpStatus));
  if (result.win32Error != 0) details.AddError(PrintfToString("upload_win32:%lu", (unsigned long)result.win32Error));
  const EngineString json = details.ToJSON();
  value->SetString(json.c_str(), (rapidjson::SizeType)json.size(), event.GetAllocator());
  return header + "\n" + CompactJSON(event);
}

bool LoadFallbackHeader(const WideText& path, std::string& header) {
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 1;; ++attempt) {
    file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    // Only a sharing violation is worth waiting for; a missing file or another error ends the
    // search at once. `header` is left untouched on every failure.
    if (GetLastError() != ERROR_SHARING_VIOLATION || attempt >= kFallbackAttempts) return false;
    Sleep(kFallbackRetryMs);
  }
  std::string text;
  const bool read = ReadAll(file, text);
  CloseHandle(file);
  if (!read) return false;
  const std::string path8 = WideToUtf8(path);
  if (!IsValidHeader(text)) {
    LogPrintf("KVT: Fallback header at %s is invalid, cannot patch\n", path8.c_str());
    return false;
  }
  LogPrintf("KVT: Valid fallback header loaded from %s\n", path8.c_str());
  header = text;
  return true;
}

// Takes the fallback header but keeps the run mode of the old one where it can be read: old
// {"runmode":"a"} and fallback {"runmode":"b","x":1} give {"runmode":"a","x":1}. If the old value
// is missing, empty or no string, or the fallback has no such member, the fallback is used as it
// stands. An empty result means the content could not be split.
std::string PatchMetricsHeader(const std::string& fallback, const char* content, size_t length) {
  std::string header, rest;
  if (!content || !SplitAtLineFeed(content, length, header, rest)) return std::string();
  rapidjson::Document old, replacement;
  old.Parse(header.c_str(), header.size());
  replacement.Parse(fallback.c_str(), fallback.size());
  rapidjson::Value* runmode = old.HasParseError() ? nullptr : JsonMember(old, "runmode");
  rapidjson::Value* target = replacement.HasParseError() ? nullptr : JsonMember(replacement, "runmode");
  if (runmode && runmode->IsString() && runmode->GetStringLength() > 0 && target) {
    target->SetString(runmode->GetString(), runmode->GetStringLength(), replacement.GetAllocator());
    return CompactJSON(replacement) + rest;
  }
  return fallback + rest;
}

void UploadPendingCrashFiles(const WideText& kvtFile, const WideText& kvtBackup) {
  const WideText fallbackPath = PendingCrashFolder() + kFallbackHeaderName;
  std::string fallback;
  const bool loaded = LoadFallbackHeader(fallbackPath, fallback);
  const std::vector<WideText> files = ListPendingCrashFiles();
  LogPrintf("Found %u pending KVT crash files\n", (unsigned)files.size());
  for (const WideText& path : files) {
    const std::string path8 = WideToUtf8(path);
    // DELETE is requested here because MarkForDeletion later works on this same handle.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      LogPrintf("KVT: Skipping \"%s\" (in use by another process)\n", path8.c_str());
      continue;
    }
    std::string original;
    if (!ReadAll(file, original)) {
      CloseHandle(file);
      continue;
    }
    // `original` stays as read from disk, so that RewriteOpenFile can put it back, while `content`
    // may get a patched header.
    std::string content = original;
    const size_t lineFeed = content.find('\n');
    if (loaded && lineFeed != std::string::npos && !IsValidHeader(content.substr(0, lineFeed))) {
      std::string patched = PatchMetricsHeader(fallback, content.data(), content.size());
      if (!patched.empty()) {
        LogPrintf("KVT: Patched invalid header in \"%s\" with fallback\n", path8.c_str());
        content.swap(patched);
      }
    }
    UploadResult result;
    KVTCrashUploader uploader;
    const bool sent = uploader.UploadContent(content.data(), content.size(), result);
    if (!sent) {
      std::string recorded = RecordUploadErrors(content.data(), content.size(), result);
      // After a successful rewrite `content` takes the new text, so the backup below matches the
      // file.
      if (RewriteOpenFile(file, recorded, original)) content.swap(recorded);
      else LogPrintf("KVT: Could not rewrite \"%s\"; its earlier content is kept\n", path8.c_str());
    }
    if (!kvtBackup.empty() && loaded) {
      // While kvtFile exists, the backup belongs to it and the text of another pending file must
      // not replace it. The backup is written when kvtFile is empty, no longer there, or the very
      // file in hand.
      const bool otherCurrentFile = !kvtFile.empty() && GetFileAttributesW(kvtFile.c_str()) != INVALID_FILE_ATTRIBUTES &&
                                    kvtFile != path;
      if (!otherCurrentFile) WriteWholeFile(kvtBackup, content.data(), content.size());
    }
    // Must come before CloseHandle, which is what carries out the deletion.
    if (sent) MarkForDeletion(file);
    CloseHandle(file);
  }
  // Lists the folder again, because files may have been skipped, kept after a failure or added
  // since. The list leaves out the fallback header itself, which is deleted once no pending file
  // could need it.
  if (ListPendingCrashFiles().empty()) DeleteFileW(fallbackPath.c_str());
}
