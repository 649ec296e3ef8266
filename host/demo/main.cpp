// The demo run of the system on Linux: the player stand-in loads each built deliverable, reports
// what it exports, and drives what each one can do so far. A step that cannot run here says why
// and is skipped; the exit code is 1 when a deliverable does not load or a step gets a wrong result.
#include <cstdio>
#include <string>

#include "DemoSteps.h"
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
  const struct {
    const char* title;
    demo::Outcome (*run)();
  } steps[] = {
      {"TembrixD3D11PlaybackV2 session", demo::RunVideoPlayback},
      {"FlareJobs jobs", demo::RunFlareJobs},
      {"TembrixMediaAudio extraction", demo::RunAudioExtraction},
      {"OvrixCrashHandler64 with the fake player", demo::RunCrashHandler},
      {"TembrixMusicXmlWebView2Exporter export", demo::RunMusicXmlExport},
  };
  for (const auto& step : steps) {
    printf("%s:\n", step.title);
    fflush(stdout);
    if (step.run() == demo::Outcome::Failed) {
      printf("    FAILED\n");
      ++failures;
    }
  }
  printf(failures ? "demo: %d problem(s)\n" : "demo: all deliverables loaded, every step that could run passed\n",
         failures);
  return failures ? 1 : 0;
}
