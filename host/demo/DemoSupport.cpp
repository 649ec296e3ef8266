#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "DemoSteps.h"

namespace demo {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tembrix_demo_XXXXXX").string();
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string FindOnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

Outcome Skip(const char* why) {
  printf("    skipped: %s\n", why);
  return Outcome::Skipped;
}

}  // namespace demo
