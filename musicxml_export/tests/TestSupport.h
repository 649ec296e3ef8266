// Shared helpers of the export plug-in's tests: a temporary folder with an exporter page and its
// scripts, and text conversion for comparisons.
#pragma once
#include <filesystem>
#include <string>

#include "ExporterText.h"

namespace testsupport {

class PageFolder {
 public:
  PageFolder();
  ~PageFolder();
  const std::filesystem::path& path() const { return dir_; }
  // Writes a file in the folder (bytes as given) and returns its full path.
  std::string Write(const std::string& name, const std::string& bytes) const;
  // A page naming both scripts, and both scripts, all minimal.
  std::string WriteStandardPage() const;

 private:
  std::filesystem::path dir_;
};

inline txxml::WideString W(const std::string& utf8) { return txxml::Utf8ToWide(utf8.c_str()); }
std::string TakeString(char* text);  // copies and frees a string the plug-in returned

}  // namespace testsupport
