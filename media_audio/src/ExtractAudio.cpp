// Exports of the audio extraction plug-in. Extraction is not built yet and fails with a text
// that says so.
#include <windows.h>

#include "IOvrixInterfaces.h"

namespace {
const char kNotBuilt[] = "Audio extraction is not built.";
const char* g_lastError = "";
}  // namespace

OVRIX_PLUGIN_EXPORT int TXExtractAudioToWav(const char*, const char*, double, double) {
  g_lastError = kNotBuilt;
  return 1;
}
OVRIX_PLUGIN_EXPORT const char* TXGetLastError() { return g_lastError; }
