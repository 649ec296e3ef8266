/*
 * Restarts the crash handler as a separate upload process and runs that upload process. The first
 * half builds a quoted command line from the current arguments and the collected state, leaves a
 * fallback header file on disk and starts the copy; the events login travels in an environment
 * variable instead of on the command line. The second half reads those arguments and that variable
 * back, uploads the stored reports one after the other and then the pending analytics files. The
 * prefixes "kvtUrl=" and "kvtBackup=" and the variable name tie the halves together and must
 * change on both sides at once.
 */
#include "LaterModes.h"

#include <cstring>
#include <vector>

#include "AnalyticsCrashFile.h"
#include "AnalyticsUpload.h"
#include "CrashHandler.h"
#include "CrashPipeline.h"
#include "DeviceInfo.h"
#include "HandlerFolders.h"
#include "HttpTransport.h"
#include "ReportUpload.h"
#include "StoredReports.h"

// The extern declaration in the header gives this array external linkage; a const at namespace
// scope would otherwise be private to its source file.
const WCHAR kEventsUserInfoVariable[] = TEXT("OVRIX_CRASH_HANDLER_EVENTS_USERINFO");

namespace {

// The size of STARTUPINFOW in a 64-bit build, put into its cb field.
constexpr DWORD kStartupInfoSize = 104;

bool Contains(LPCWSTR haystack, const char* needle) {
  if (!haystack) return false;
  const WideText h(haystack), n = Utf8ToWide(needle);
  return h.find(n) != WideText::npos;
}

bool StartsWith(LPCWSTR text, const WideText& prefix, WideText* rest) {
  // A null argument counts as empty. The rest is written only on a match, so the caller can try
  // one prefix after another with the same variable.
  const WideText t(text ? text : TEXT(""));
  if (t.compare(0, prefix.size(), prefix) != 0) return false;
  *rest = t.substr(prefix.size());
  return true;
}

// The program path: its quotes end at the next quote whatever precedes it, so a path holds none.
void AppendProgramName(WideText& line, const WideText& path) {
  line += u'"';
  for (WCHAR c : path)
    if (c != u'"') line += c;
  line += u'"';
}

// Saves the first line of the crash event text for the copy, provided it ends in a line feed and
// parses as a valid metrics header; otherwise nothing is written and an older file stays.
void WriteFallbackHeader(const CrashHandlerState& state) {
  const std::string& text = state.analyticsCrashEventString;
  const size_t lineFeed = text.find('\n');
  if (text.empty() || lineFeed == std::string::npos) return;
  const std::string header = text.substr(0, lineFeed);
  MetricsHeader parsed;
  ParseMetricsHeader(header.c_str(), parsed);
  if (!parsed.IsValid()) return;
  const WideText path = PendingCrashFolder() + kFallbackHeaderName;
  const WideText temporary = path + TEXT(".tmp");
  // Written under a temporary name and then moved over the real one, so a reader never meets a
  // half-written header. Either failure removes the temporary file.
  if (!WriteWholeFile(temporary, header.data(), header.size())) {
    DeleteFileW(temporary.c_str());
    return;
  }
  if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) DeleteFileW(temporary.c_str());
}

}  // namespace

void AppendQuotedArgument(WideText& line, const WideText& value) {
  line += u'"';
  size_t backslashes = 0;
  for (WCHAR c : value) {
    if (c == u'\\') {
      ++backslashes;
      line += c;
      continue;
    }
    // Backslashes before a quote are doubled and the quote itself escaped.
    if (c == u'"') line.append(backslashes + 1, u'\\');
    backslashes = 0;
    line += c;
  }
  // The closing quote must not be escaped by trailing backslashes.
  line.append(backslashes, u'\\');
  line += u'"';
}

WideText BuildRespawnCommandLine(int count, LPWSTR* arguments, LPCWSTR rawCommandLine, const CrashHandlerState& state) {
  WideText line;
  for (int i = 0; i < count; ++i) {
    // A null argument is passed on as an empty quoted one, which keeps the positions of the
    // others.
    const WideText argument(arguments[i] ? arguments[i] : TEXT(""));
    if (i == 0) AppendProgramName(line, argument);
    else AppendQuotedArgument(line, argument);
    line += u' ';
  }
  for (const char* option : {"--console", "--wait-for-debugger", "--enable-file-log"}) {
    if (Contains(rawCommandLine, option)) line += Utf8ToWide(option) + TEXT(" ");
  }
  // Only a web address is passed on, and never its user information in the clear.
  const std::string url = IsHttpUrl(state.analyticsUrl) ? UrlWithoutUserInfo(state.analyticsUrl) : std::string();
  // Written even when the address was refused. The copy then sees an empty "kvtUrl=" and sets its
  // events endpoint to an empty text. Being placed after the original arguments, it also wins over
  // an earlier "kvtUrl=" among them.
  AppendQuotedArgument(line, Utf8ToWide("kvtUrl=" + url));
  line += u' ';
  if (!state.analyticsCrashBackupFilePath.empty()) {
    AppendQuotedArgument(line, Utf8ToWide("kvtBackup=" + state.analyticsCrashBackupFilePath));
    line += u' ';
  }
  return line;
}

// Returns false once the copy runs, and true when it could not be started.
bool RespawnForUpload(int count, LPWSTR* arguments, CrashHandlerState& state) {
  WideText line = BuildRespawnCommandLine(count, arguments, GetCommandLineW(), state);
  WriteFallbackHeader(state);
  const std::string userInfo = IsHttpUrl(state.analyticsUrl) ? UrlUserInfo(state.analyticsUrl) : std::string();
  // Has to be set before the start: the copy gets a snapshot of this environment, because no other
  // one is passed. It is removed again right after, whether or not the start worked.
  if (!userInfo.empty()) SetEnvironmentVariableW(kEventsUserInfoVariable, Utf8ToWide(userInfo).c_str());
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = kStartupInfoSize;
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write into the command line, so it gets a writable, terminated buffer of
  // its own.
  std::vector<WCHAR> buffer(line.begin(), line.end());
  buffer.push_back(0);
  const BOOL started =
      CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
  if (!userInfo.empty()) SetEnvironmentVariableW(kEventsUserInfoVariable, nullptr);
  if (!started) return true;
  // Closing the handles does not end the copy; it runs on without being waited for.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return false;
}

UploadModeArguments ReadUploadModeArguments(int count, LPWSTR* arguments) {
  UploadModeArguments out;
  const WideText url = TEXT("kvtUrl="), file = TEXT("kvtFile="), backup = TEXT("kvtBackup=");
  // The URL is kept as UTF-8 for the HTTP layer, the two file names as UTF-16 for Windows. hasUrl
  // records that the prefix was there, even with nothing behind it.
  for (int i = 0; i < count; ++i) {
    WideText rest;
    if (StartsWith(arguments[i], url, &rest)) {
      out.hasUrl = true;
      out.url = WideToUtf8(rest);
    } else if (StartsWith(arguments[i], file, &rest)) {
      out.kvtFile = rest;
    } else if (StartsWith(arguments[i], backup, &rest)) {
      out.kvtBackup = rest;
    }
  }
  return out;
}

// 0 and 8 are the values of kUploadOk and kUploadFailed. Codes without a case, such as
// kUploadInvalidMetricsHeader (11), print as "Unknown error".
const char* UploadResultText(int code) {
  switch (code) {
    case 0: return "OK";
    case 1: return "Missing metadata";
    case 2: return "Missing report";
    case 3: return "Metadata corrupt or wrong version";
    case 4: return "Corrupt report";
    case 5: return "Unknown version";
    case 6: return "Failed to write";
    case 8: return "Failed to upload";
    case 10: return "ProjectID is empty";
    default: return "Unknown error";
  }
}

// Both endpoints are set before the uploads that follow them. The return value is 0 whatever
// became of the single reports; their results are only printed.
int RunUploadMode(int count, LPWSTR* arguments) {
  const int before = count;
  count = RemoveOption(count, arguments, TEXT("--no-delete"));
  // The option was present if removing it lowered the count.
  const bool keepReports = count < before;

  WCHAR base[2048] = {};
  const DWORD n = GetEnvironmentVariableW(Utf8ToWide(kReportEndpointVariable).c_str(), base, 2048);
  // A value that does not fit makes the call return the size needed, 2048 or more, so it is
  // dropped rather than used cut off.
  std::string replacement = n > 0 && n < 2048 ? WideToUtf8(WideText(base, n)) : std::string();
  while (!replacement.empty() && replacement.back() == '/') replacement.pop_back();  // the paths bring their own
  if (IsHttpUrl(replacement)) ReportEndpointBaseUrl = replacement.c_str();

  const std::vector<WideText> paths = ListStoredReports();
  LogPrintf("Found %u potential reports:\n", (unsigned)paths.size());
  for (const WideText& path : paths) {
    LogPrintf(" .. %s: ", WideToUtf8(path).c_str());
    StoredReport report;
    // Each step runs only if the one before gave kReportOk, and the first failing code is the one
    // printed. A report that failed to load or upload is not deleted here and can be found again
    // by a later run.
    int code = LoadReportWithMeta(report, path);
    if (code == kReportOk) code = UploadCrashReport(report);
    if (code == kReportOk && !keepReports) DeleteReportWithMeta(path);
    LogPrintf("%s\n", UploadResultText(code));
  }

  const UploadModeArguments given = ReadUploadModeArguments(count, arguments);
  if (given.hasUrl) {
    // The attach run hands the user information over beside the command line.
    WCHAR userInfo[1024] = {};
    const DWORD m = GetEnvironmentVariableW(kEventsUserInfoVariable, userInfo, 1024);
    std::string url = given.url;
    // User information already in the URL takes precedence over the variable.
    if (m > 0 && m < 1024 && UrlUserInfo(url).empty()) url = UrlWithUserInfo(url, WideToUtf8(WideText(userInfo, m)));
    EventsEndpointUrl = url.c_str();
  }
  // Removed in either case, so that no process started later inherits the login.
  SetEnvironmentVariableW(kEventsUserInfoVariable, nullptr);
  UploadPendingCrashFiles(given.kvtFile, given.kvtBackup);
  LogPrintf("Done.\n");
  return 0;
}
