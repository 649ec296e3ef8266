// What the demo steps share.
#include <stdlib.h>

#include <cstdio>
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

Outcome Skip(const char* why) {
  printf("    skipped: %s\n", why);
  return Outcome::Skipped;
}

}  // namespace demo
