// The crash handler as the player starts it: the fake player runs OvrixCrashHandler64 with a pipe
// on its input, sends it messages, signals a crash that is not the last one, and then ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
  // The handler's later stages write under TMP and would start other programs: keep both in the
  // demo's folder (the spawns are only recorded).
  host::FakePlayerRun run;
  {
    ScopedEnv tmp("TMP", folder.Path());
    ScopedEnv spawns("WINCOMPAT_CREATE_PROCESS_LOG", folder.Path() + "/spawned.txt");
    run = host::RunFakePlayer({}, {host::MessageStep({"SetAppName", "Tembrix Demo"}),
                                   host::MessageStep({"SetVendor", "Tembrix"}), "crash", "exit:3"},
                              20000);
  }
  printf("    sent SetAppName and SetVendor, signalled a crash, ended the player with code 3\n");
  printf("    player exit %d, handler exit %d%s; the handler's last lines:\n", run.playerExit, run.handlerExit,
         run.timedOut ? " (timed out)" : "");
  for (const std::string& line : LastLines(run.output, 4)) printf("      %s\n", line.c_str());
  bool right = !run.timedOut && run.playerExit == 3 && run.handlerExit == 0 &&
               Has(run.output, "Message payload [2]: 'SetAppName' 'Tembrix Demo' ") &&
               Has(run.output, "player: released") && Has(run.output, "Crash handling completed successfully");
  return right ? Outcome::Passed : Outcome::Failed;
}

}  // namespace demo
