// Exports of the MusicXML export plug-in. The export runner is not built yet: no export can begin
// (handle 0), and every copy returns an error result the caller frees.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "IOvrixInterfaces.h"

namespace {
char* Copy(const char* s) {
  size_t n = strlen(s) + 1;
  char* out = static_cast<char*>(malloc(n));
  if (out) memcpy(out, s, n);
  return out;
}
const char kNotBuilt[] = "{\"status\":\"error\",\"message\":\"The MusicXML exporter is not built.\"}";
}  // namespace

OVRIX_PLUGIN_EXPORT uint64_t TXXMLWebView2Exporter_BeginExport(const char*, const char*) { return 0; }
OVRIX_PLUGIN_EXPORT int TXXMLWebView2Exporter_GetExportState(uint64_t) { return -1; }
OVRIX_PLUGIN_EXPORT char* TXXMLWebView2Exporter_CopyExportProgress(uint64_t) { return Copy(kNotBuilt); }
OVRIX_PLUGIN_EXPORT char* TXXMLWebView2Exporter_CopyExportResult(uint64_t) { return Copy(kNotBuilt); }
OVRIX_PLUGIN_EXPORT char* TXXMLWebView2Exporter_CopyExportDiagnostics(uint64_t) { return Copy(""); }
OVRIX_PLUGIN_EXPORT void TXXMLWebView2Exporter_ReleaseExport(uint64_t) {}
OVRIX_PLUGIN_EXPORT void TXXMLWebView2Exporter_FreeString(char* s) { free(s); }
