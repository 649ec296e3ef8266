// Replays every fuzz target over its seed corpus and over the inputs kept from crashes found by
// fuzzing (each fixed since): none may crash, hang or trip a sanitizer again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzTarget.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> Inputs(const std::string& folder, const char* target) {
  std::vector<fs::path> files;
  const fs::path dir = fs::path(TEMBRIX_SOURCE_DIR) / "fuzz" / folder / target;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  return files;
}

}  // namespace

TEST(FuzzReplay, EveryTargetOverItsCorpusAndRegressions) {
  ASSERT_FALSE(tembrix::fuzz::Targets().empty());
  for (const auto& target : tembrix::fuzz::Targets()) {
    SCOPED_TRACE(target.name);
    const auto corpus = Inputs("corpus", target.name);
    EXPECT_FALSE(corpus.empty()) << "a target needs a seed corpus of real inputs";
    auto inputs = corpus;
    const auto kept = Inputs("regressions", target.name);
    inputs.insert(inputs.end(), kept.begin(), kept.end());
    for (const fs::path& file : inputs) {
      SCOPED_TRACE(file.filename().string());
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      target.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
  }
}
