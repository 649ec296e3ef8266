// The plug-in's exports, as the host's scripts call them. Handles are signed 32-bit; every text is
// NUL-terminated UTF-8; returned texts belong to the caller, who frees them with
// TXXMLWebView2Exporter_FreeString.
#pragma once
#include <windows.h>

#include "IOvrixInterfaces.h"

OVRIX_PLUGIN_EXPORT int TXXMLWebView2Exporter_BeginExport(const char* pagePath, const char* requestJson);
OVRIX_PLUGIN_EXPORT int TXXMLWebView2Exporter_GetExportState(int handle);
OVRIX_PLUGIN_EXPORT char* TXXMLWebView2Exporter_CopyExportDiagnostics(int handle);
OVRIX_PLUGIN_EXPORT char* TXXMLWebView2Exporter_CopyExportProgress(int handle);
OVRIX_PLUGIN_EXPORT char* TXXMLWebView2Exporter_CopyExportResult(int handle);
OVRIX_PLUGIN_EXPORT void TXXMLWebView2Exporter_ReleaseExport(int handle);
OVRIX_PLUGIN_EXPORT void TXXMLWebView2Exporter_FreeString(const char* text);
