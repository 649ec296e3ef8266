// The exporter page: reading the page and its two scripts, inlining the scripts, the trigger script
// that calls the page's export entry, and the test that tells progress messages apart.
#pragma once
#include <cstdint>
#include <string>

#include "ExporterText.h"

namespace txxml {

// Largest page or script file read.
constexpr uint64_t kMaxPageFileBytes = 16u * 1024 * 1024;

// The file's text without a UTF-8 byte-order mark; empty on failure, when `error` (if given) reads
// "Could not open file: " and the path, or says that the file is above the page limit.
WideString ReadTextFile(const WideString& path, std::string* error);
WideString DirectoryOf(const WideString& path);
void ReplaceAll(WideString& text, const WideString& find, const WideString& replacement);
WideString InlineScript(const WideString& page, const WideString& pagePath, const WideString& name,
                        std::string* error);
WideString BuildExporterPage(const WideString& pagePath, std::string* error);
WideString ExportTriggerScript(const WideString& requestJson);
bool IsProgressMessage(const std::string& message);

}  // namespace txxml
