// The demo run of the system on Linux: the player stand-in loads each built deliverable, reports
// what it exports, and drives what each one can do so far.
#include <cstdio>
#include <string>

#include "host/PluginHost.h"

namespace {

const char* const kPlugins[] = {"TembrixD3D11PlaybackV2", "TembrixD3D11Playback", "TembrixMediaAudio",
                                "TembrixMusicXmlWebView2Exporter", "FlareJobs"};

int ReportExports(const std::string& name, const std::string& path) {
  auto names = host::ExportedNames(path);
  printf("%s (%s): %zu exports\n", name.c_str(), path.c_str(), names.size());
  size_t shown = 0;
  for (const auto& n : names) {
    if (shown++ == 24) {
      printf("    ... and %zu more\n", names.size() - 24);
      break;
    }
    printf("    %s\n", n.c_str());
  }
  return names.empty() ? 1 : 0;
}

}  // namespace

int main() {
  int failures = 0;
  for (const char* name : kPlugins) {
    std::string path = host::DeliverablePath(name);
    failures += ReportExports(name, path);
    host::PluginHost plugin(path);
    if (!plugin.Loaded()) {
      printf("    cannot load: %s\n", plugin.Error().c_str());
      ++failures;
    }
  }
  std::string handler = host::DeliverableDir() + "/OvrixCrashHandler64";
  printf("OvrixCrashHandler64 (%s): program\n", handler.c_str());
  printf(failures ? "demo: %d problem(s)\n" : "demo: all deliverables loaded\n", failures);
  return failures ? 1 : 0;
}
