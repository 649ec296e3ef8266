/*
 * Gives each test a temporary folder that lives as long as its PageFolder object, and turns
 * strings returned by the plug-in into std::string while freeing the original.
 */
#include "TestSupport.h"

#include <unistd.h>

#include <fstream>

#include "TembrixMusicXmlWebView2Exporter.h"

namespace testsupport {

PageFolder::PageFolder() {
  // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "txxml-XXXXXX").string();
  dir_ = mkdtemp(tmpl.data());
}

PageFolder::~PageFolder() {
  // With an error_code, a failed removal cannot throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string PageFolder::Write(const std::string& name, const std::string& bytes) const {
  std::ofstream(dir_ / name, std::ios::binary) << bytes;
  return (dir_ / name).string();
}

std::string PageFolder::WriteStandardPage() const {
  Write("opensheetmusicdisplay.min.js", "var renderer=1;");
  Write("osmd-webkit-exporter.js", "var exporter=2;");
  return Write("page.html",
               "<html><script src=\"opensheetmusicdisplay.min.js\"></script>"
               "<script src=\"./osmd-webkit-exporter.js\"></script></html>");
}

std::string TakeString(char* text) {
  // A null return shows up as "<null>" in a comparison and stays distinct from an empty string.
  std::string out = text ? text : "<null>";
  TXXMLWebView2Exporter_FreeString(text);
  return out;
}

}  // namespace testsupport
