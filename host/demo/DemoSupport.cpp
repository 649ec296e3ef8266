// What the demo steps share.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "DemoSteps.h"

// Gives the steps a way to run an external program to its end, a self-removing temporary folder
// and a uniform skip line.
extern char** environ;

namespace demo {

ProgramRun RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // posix_spawnp finds the end of the argument list by this null.
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return ProgramRun::NotFound;
  int status = 0;
  bool ok = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ok ? ProgramRun::Succeeded : ProgramRun::Failed;
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tembrix_demo_XXXXXX").string();
  // mkdtemp rewrites the six X's in place; on failure path_ stays empty, which Made() reports.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

Outcome Skip(const char* why) {
  printf("    skipped: %s\n", why);
  return Outcome::Skipped;
}

}  // namespace demo
