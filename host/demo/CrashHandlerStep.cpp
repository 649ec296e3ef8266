// The crash handler as the player starts it: the fake player runs OvrixCrashHandler64 with a pipe
// on its input and its file log on, sends it messages, signals a crash that is not the last one,
// and then ends. A second player crashes for real; the step shows the crash folder and the stored
// report that the handler made of it.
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

namespace demo {
namespace {

std::vector<std::string> LastLines(const std::string& text, size_t count) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    if (old) old_ = old;
    had_ = old != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string Command(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::filesystem::path> Entries(const std::string& folder, const std::string& prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(folder, error))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

// A null write in the player; true when a crash folder with a minidump and a stored report came of it.
bool RunRealCrash(const std::string& folder) {
  const std::string sandbox = folder + "/sandbox";
  std::error_code error;
  std::filesystem::create_directories(sandbox + "/C/temp", error);
  host::FakePlayerRun run;
  {
    ScopedEnv root("WINCOMPAT_SANDBOX", sandbox);
    ScopedEnv tmp("TMP", "C:\\temp\\");
    ScopedEnv spawns("WINCOMPAT_CREATE_PROCESS_LOG", folder + "/spawned.txt");
    const std::string report =
        "{\"name\":\"Tembrix Demo\",\"version\":\"1.4.2\",\"localprojectid\":\"tembrix-demo\",\"platform\":\"Windows\"}";
    run = host::RunFakePlayer({}, {host::MessageStep({"SetMetaData", "ReportJson", report}),
                                   host::MessageStep({"SetShowDialog", "false"}), "threads:2", "fault:null-write"},
                              20000);
  }
  size_t at = run.output.find("player: fault ");
  std::string fault = at == std::string::npos ? "" : run.output.substr(at + 8, run.output.find('\n', at) - at - 8);
  printf("    a real crash of a second player (%s): player ended by signal %d, handler exit %d\n", fault.c_str(),
         run.playerExit - 1000, run.handlerExit);
  bool dump = false;
  for (const auto& crash : Entries(sandbox + "/C/temp", "Crash_")) {
    printf("    crash folder %s:\n", crash.filename().c_str());
    for (const auto& file : Entries(crash.string(), "")) {
      printf("      %s (%ju bytes)\n", file.filename().c_str(), (uintmax_t)std::filesystem::file_size(file, error));
      dump |= file.filename() == "crash.dmp";
    }
  }
  bool stored = false;
  const std::string reports = sandbox + "/C/Users/Player/AppData/LocalLow/Ovrix/CrashReports";
  for (const auto& file : Entries(reports, "CrashReport")) {
    if (file.extension() != ".gz") continue;
    std::string meta = file.string().substr(0, file.string().size() - 3) + ".meta";
    printf("    stored report %s (%ju bytes, gzip) and its %ju-byte meta file:\n", file.filename().c_str(),
           (uintmax_t)std::filesystem::file_size(file, error), (uintmax_t)std::filesystem::file_size(meta, error));
    rapidjson::Document json;
    json.Parse(Command("gzip -dc '" + file.string() + "'").c_str());
    if (!json.IsObject()) continue;
    auto text = [&](const char* key) {
      return json.HasMember(key) && json[key].IsString() ? std::string(json[key].GetString()) : std::string();
    };
    printf("      client_report_id %s, name \"%s\", version %s, localprojectid %s, client_ts %llu\n",
           text("client_report_id").c_str(), text("name").c_str(), text("version").c_str(),
           text("localprojectid").c_str(),
           json.HasMember("client_ts") && json["client_ts"].IsUint64() ? (unsigned long long)json["client_ts"].GetUint64() : 0ull);
    if (json.HasMember("native_crash") && json["native_crash"].IsObject() && json["native_crash"].HasMember("threads")) {
      const auto& threads = json["native_crash"]["threads"];
      std::string crashed;
      for (const auto& t : threads.GetArray())
        if (t.HasMember("crashed") && t["crashed"].IsTrue() && t["name"].IsString()) crashed = t["name"].GetString();
      printf("      native crash: %u threads walked, the crashed one \"%s\"\n", (unsigned)threads.Size(),
             crashed.c_str());
      stored = !crashed.empty() && text("localprojectid") == "tembrix-demo";
    }
  }
  return !run.timedOut && run.handlerExit == 0 && dump && stored;
}

}  // namespace

Outcome RunCrashHandler() {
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
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path() + "/OvrixCrashHandlerLogs", error)) {
    std::ifstream in(entry.path());
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    printf("    last lines of its log %s:\n", entry.path().filename().c_str());
  }
  for (const std::string& line : LastLines(log, 3)) printf("      %s\n", line.c_str());
  bool right = !run.timedOut && run.playerExit == 3 && run.handlerExit == 0 && Has(run.output, "player: released") &&
               Has(log, "Crash handling completed successfully");
  right = RunRealCrash(folder.Path()) && right;
  return right ? Outcome::Passed : Outcome::Failed;
}

}  // namespace demo
