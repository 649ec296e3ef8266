// The MusicXML exporter's page builder over outside files: the input is the page, the renderer
// script and the exporter script, separated by 0x1E bytes; then the quoting and message tests that
// the page's text and messages go through.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ExporterPage.h"
#include "FuzzTarget.h"

namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
}

}  // namespace

TEMBRIX_FUZZ_TARGET(exporter_page) {
  static const std::string folder = [] {
    std::string dir = "/tmp/tembrix-fuzz-page-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t cut = i < 2 ? input.find('\x1E', at) : std::string::npos;
    parts[i] = input.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
    if (cut == std::string::npos) {
      at = input.size();
    } else {
      at = cut + 1;
    }
  }
  WriteFile(folder + "/page.html", parts[0]);
  WriteFile(folder + "/opensheetmusicdisplay.min.js", parts[1]);
  WriteFile(folder + "/osmd-webkit-exporter.js", parts[2]);
  std::string error;
  const txxml::WideString page = txxml::BuildExporterPage(txxml::Utf8ToWide((folder + "/page.html").c_str()), &error);
  (void)txxml::ExportTriggerScript(page.substr(0, 4096));
  (void)txxml::WideToUtf8(txxml::JsonQuote(txxml::Utf8ToWide(input.c_str())));
  (void)txxml::IsProgressMessage(input);
}
