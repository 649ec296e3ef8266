// The crash handler as the player starts it: the fake player runs OvrixCrashHandler64 with a pipe
// on its input and its file log on, sends it messages, signals a crash that is not the last one,
// and then ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
               Has(log, "Crash capture is not built yet") && Has(log, "Crash handling completed successfully");
  return right ? Outcome::Passed : Outcome::Failed;
}

}  // namespace demo
