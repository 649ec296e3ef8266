// The crash handler as the player starts it: the fake player runs OvrixCrashHandler64 with a pipe
// on its input and its file log on, sends it messages, signals a crash that is not the last one,
// and then ends. A second player, an editor, crashes for real; the step shows the crash folder and
// what the handler's upload-mode copy sent to a loopback service: the stored report and the
// analytics event.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "DemoSteps.h"
#include "host/FakePlayer.h"
#include "wincompat/http_testing.h"

namespace demo {
namespace {

// Runs the crash handler twice under a fake player and judges it by what it leaves behind.
// RunCrashHandler first signals a crash the player survives and looks for the success line in the
// handler's log. It then passes its temporary folder to RunRealCrash, which crashes an editor
// player and examines the dump, the two uploads and the leftovers. Folders and the report address
// reach the child processes through inherited environment variables, so each ScopedEnv has to be
// alive while RunFakePlayer runs. A failed first run does not stop the second; both results are
// combined at the end.
std::vector<std::string> LastLines(const std::string& text, size_t count) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    // When the text lacks a final line feed, end is the text's size, so start lands one past it
    // and the loop stops.
    start = end + 1;
  }
  // Empty lines were not stored and so do not count: five stored lines with a count of 3 lose the
  // first two.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    // Copied before setenv runs, because that call may change or free the storage getenv pointed
    // to.
    if (old) old_ = old;
    had_ = old != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass literals.
  const char* name_;
  std::string old_;
  // Tells an unset variable from one set to an empty string, so that the destructor removes the
  // first and restores the second.
  bool had_ = false;
};

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Runs the line through the shell, so callers must quote paths themselves. The exit status is
// dropped: a command that cannot start and one that prints nothing both give an empty string.
std::string Command(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Matches names that begin with the prefix, and an empty prefix matches every entry. A folder that
// cannot be opened sets the error code instead of throwing and gives an empty list. The order is
// whatever the file system returns.
std::vector<std::filesystem::path> Entries(const std::string& folder, const std::string& prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(folder, error))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

// The report's fields as the service received them (the gzip bytes of the form's file part).
bool PrintReceivedReport(const std::string& folder, const std::string& body) {
  const std::string mark = "Content-Type: application/octet-stream\r\n\r\n";
  const size_t begin = body.find(mark);
  // Searched from the back because compressed bytes may themselves contain this sequence; it
  // relies on the file being the form's last part. With the 42-character mark at 200 and the last
  // boundary at 742, the file is the 500 bytes from 242.
  const size_t end = body.rfind("\r\n--");
  if (begin == std::string::npos || end == std::string::npos || end < begin + mark.size()) return false;
  const std::string gz = folder + "/received.json.gz";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before gzip opens it.
  std::ofstream(gz, std::ios::binary) << body.substr(begin + mark.size(), end - begin - mark.size());
  rapidjson::Document json;
  json.Parse(Command("gzip -dc '" + gz + "'").c_str());
  if (!json.IsObject()) return false;
  // Checks for the member first, since rapidjson's operator[] asserts on a missing key; a missing
  // or non-string field reads as empty.
  auto text = [&](const char* key) {
    return json.HasMember(key) && json[key].IsString() ? std::string(json[key].GetString()) : std::string();
  };
  printf("      client_report_id %s, name \"%s\", version %s, localprojectid %s, client_ts %llu\n",
         text("client_report_id").c_str(), text("name").c_str(), text("version").c_str(),
         text("localprojectid").c_str(),
         json.HasMember("client_ts") && json["client_ts"].IsUint64() ? (unsigned long long)json["client_ts"].GetUint64() : 0ull);
  if (!json.HasMember("native_crash") || !json["native_crash"].IsObject() || !json["native_crash"].HasMember("threads"))
    return false;
  const auto& threads = json["native_crash"]["threads"];
  std::string crashed;
  for (const auto& t : threads.GetArray())
    if (t.HasMember("crashed") && t["crashed"].IsTrue() && t["name"].IsString()) crashed = t["name"].GetString();
  printf("      native crash: %u threads, the crashed one \"%s\"\n", (unsigned)threads.Size(), crashed.c_str());
  // The id must be the one RunRealCrash sent in its metadata, which shows that the message
  // travelled through the handler into the upload.
  return !crashed.empty() && text("localprojectid") == "tembrix-demo";
}

// A null write in an editor player: the crash folder with its minidump, then the handler's
// upload-mode copy sends the stored report and the analytics event to a loopback service. True
// when both arrived and nothing was left behind.
bool RunRealCrash(const std::string& folder) {
  const std::string sandbox = folder + "/sandbox";
  std::error_code error;
  std::filesystem::create_directories(sandbox + "/C/temp", error);
  // Has to exist before the environment and messages are built, as both take their addresses from
  // it.
  wincompat::testing::LoopbackHttpServer service;
  service.SetReply(wincompat::testing::HttpReply{wincompat::testing::HttpReply::Action::Answer, 204});
  host::FakePlayerRun run;
  {
    ScopedEnv root("WINCOMPAT_SANDBOX", sandbox);
    ScopedEnv tmp("TMP", "C:\\temp\\");
    ScopedEnv reportService("OVRIX_CRASH_HANDLER_REPORT_URL", service.Url(""));
    const std::string report =
        "{\"name\":\"Tembrix Demo\",\"version\":\"1.4.2\",\"localprojectid\":\"tembrix-demo\",\"platform\":\"Windows\"}";
    const std::string event =
        "{\"appid\":\"tembrix\",\"userid\":\"demo-user\",\"machineid\":\"demo-machine\",\"runmode\":\"editor\"}\n"
        "{\"type\":\"analytics.crash.v1\",\"msg\":{\"ts\":1,\"eventData\":{\"key\":\"CrashDetails\",\"value\":null}}}";
    // The final true makes the call wait for the upload-mode copy as well; without it the requests
    // could be read before they arrive.
    run = host::RunFakePlayer({}, {host::MessageStep({"SetMetaData", "ReportJson", report}),
                                   host::MessageStep({"SetShowDialog", "false"}), host::MessageStep({"SetIsEditor", "true"}),
                                   host::MessageStep({"SetAnalyticsCrashFilePath", "C:\\temp\\OvrixKVTCrashes\\demo.json"}),
                                   host::MessageStep({"SetAnalyticsCrashEventString", event}),
                                   host::MessageStep({"SetAnalyticsURL", service.Url("/v1/events")}), "threads:2",
                                   "fault:null-write"},
                              30000, true);
  }
  // Skips the 8 characters of "player: " and stops before the line feed, so "player: fault x"
  // becomes "fault x".
  size_t at = run.output.find("player: fault ");
  std::string fault = at == std::string::npos ? "" : run.output.substr(at + 8, run.output.find('\n', at) - at - 8);
  // A player killed by a signal is reported as 1000 plus its number, so 1011 prints as signal 11.
  printf("    a real crash of an editor player (%s): player ended by signal %d, handler exit %d\n", fault.c_str(),
         run.playerExit - 1000, run.handlerExit);
  bool dump = false;
  for (const auto& crash : Entries(sandbox + "/C/temp", "Crash_")) {
    printf("    crash folder %s:\n", crash.filename().c_str());
    for (const auto& file : Entries(crash.string(), "")) {
      printf("      %s (%ju bytes)\n", file.filename().c_str(), (uintmax_t)std::filesystem::file_size(file, error));
      dump |= file.filename() == "crash.dmp";
    }
  }
  printf("    the handler restarted itself in upload mode (%d process):\n", run.uploadCopies);
  // The limit is far above the expected output; LastLines serves here only to split it into lines.
  for (const std::string& line : LastLines(run.output, 1000))
    if (line.rfind("Found ", 0) == 0 || line.rfind(" .. ", 0) == 0 || line == "OK" || line == "Failed to upload" ||
        line == "Done.")
      printf("      %s\n", line.c_str());
  bool report = false, event = false;
  for (const auto& request : service.Requests()) {
    printf("    the service received %s (%zu bytes)\n", request.requestLine.c_str(), request.body.size());
    // The call stands left of the || so that every report received is printed, even after one has
    // already passed.
    if (request.target.rfind("/api/v2/projects/", 0) == 0) report = PrintReceivedReport(folder, request.body) || report;
    if (request.target == "/v1/events") {
      // The body is expected as a common line followed by an event line. Without a line feed the
      // whole body is printed, and the search starting at npos finds nothing, so event becomes
      // false.
      const size_t lineFeed = request.body.find('\n');
      printf("      %s\n", request.body.substr(0, lineFeed).c_str());
      event = request.body.rfind("{\"common\":{\"appid\":\"tembrix\"", 0) == 0 &&
              request.body.find("CrashDetails", lineFeed) != std::string::npos;
    }
  }
  // A folder that does not exist counts as zero entries, the same as an emptied one.
  const size_t left = Entries(sandbox + "/C/Users/Player/AppData/LocalLow/Ovrix/CrashReports", "").size() +
                      Entries(sandbox + "/C/temp/OvrixKVTCrashes", "").size();
  printf("    stored reports and pending events left: %zu\n", left);
  return !run.timedOut && run.handlerExit == 0 && dump && report && event && left == 0;
}

}  // namespace

Outcome RunCrashHandler() {
  // A missing handler fails the step because it is the deliverable under test, while a missing
  // fake player, a mere helper, only skips it.
  if (access(host::CrashHandlerPath().c_str(), X_OK) != 0) {
    printf("    missing: %s\n", host::CrashHandlerPath().c_str());
    return Outcome::Failed;
  }
  if (access(host::FakePlayerPath().c_str(), X_OK) != 0) return Skip("the fake player ovrix_fake_player is not built");
  TempFolder folder;
  if (!folder.Made()) return Skip("cannot make a temporary folder");
  // The handler's log and later stages go under TMP, and the programs it would start are only
  // recorded: nothing leaves the demo's folder.
  host::FakePlayerRun run;
  {
    ScopedEnv tmp("TMP", folder.Path());
    ScopedEnv spawns("WINCOMPAT_CREATE_PROCESS_LOG", folder.Path() + "/spawned.txt");
    // Returns once both processes have ended or 20 seconds have passed, so the log is read after
    // the handler has stopped writing. The 3 in the exit step is the player exit code checked
    // below.
    run = host::RunFakePlayer({"--arg", "--attach", "--arg", "{pid}", "--arg", "{addr}", "--arg", "--enable-file-log"},
                              {host::MessageStep({"SetAppName", "Tembrix Demo"}),
                               host::MessageStep({"SetVendor", "Tembrix"}), "crash", "exit:3"},
                              20000);
  }
  printf("    sent SetAppName and SetVendor, signalled a crash that is not the last (%s), ended the player with "
         "code 3\n",
         Has(run.output, "player: released") ? "released" : "not released");
  printf("    player exit %d, handler exit %d%s\n", run.playerExit, run.handlerExit, run.timedOut ? " (timed out)" : "");
  // A handled crash keeps the handler's log file.
  std::string log;
  std::error_code error;
  // If the handler made no log folder the loop does not run, log stays empty and the check for the
  // success line fails.
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path() + "/OvrixCrashHandlerLogs", error)) {
    std::ifstream in(entry.path());
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    printf("    last lines of its log %s:\n", entry.path().filename().c_str());
  }
  for (const std::string& line : LastLines(log, 3)) printf("      %s\n", line.c_str());
  bool right = !run.timedOut && run.playerExit == 3 && run.handlerExit == 0 && Has(run.output, "player: released") &&
               Has(log, "Crash handling completed successfully");
  // The call comes first so that short-circuiting cannot skip the real crash when the first run
  // went wrong.
  right = RunRealCrash(folder.Path()) && right;
  return right ? Outcome::Passed : Outcome::Failed;
}

}  // namespace demo
