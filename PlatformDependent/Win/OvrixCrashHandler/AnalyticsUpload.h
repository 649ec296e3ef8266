// Upload of the pending analytics crash files to the events endpoint: one JSON POST per file,
// header repair from the fallback header, failure words written back into the file, the backup
// copy, deletion of what was sent.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "HttpTransport.h"
#include "WideText.h"

// Header text of an event POST.
extern const char kEventRequestHeaders[];

// The pending folder (under the temporary folder), ending in a separator.
WideText PendingCrashFolder();
// Full paths of the pending files, in the order the folder search gives them.
std::vector<WideText> ListPendingCrashFiles();

class KVTCrashUploader {
 public:
  // POSTs "{"common":<header>}" and the rest of the content from its first line feed on; true on
  // success. A failed POST copies its result into `result`; an invalid header sets code 11.
  bool UploadContent(const char* content, size_t length, UploadResult& result);
};

// The content with the result's error words added to the crash details in its event; unchanged
// when the content is not an event with details.
std::string RecordUploadErrors(const char* content, size_t length, const UploadResult& result);
// The whole file, when it is a valid metrics header.
bool LoadFallbackHeader(const WideText& path, std::string& header);
// The content with its header line replaced by the fallback (keeping the content's run mode);
// empty when the content has no header line.
std::string PatchMetricsHeader(const std::string& fallback, const char* content, size_t length);

// Sends every pending file once; kvtFile and kvtBackup may be empty.
void UploadPendingCrashFiles(const WideText& kvtFile, const WideText& kvtBackup);
