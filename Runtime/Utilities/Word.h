// Text helpers: printf into an engine string, decimal parsing, ASCII case-insensitive comparison,
// hexadecimal text, the GUID text of crash reports, backslash-to-slash conversion and replace-all.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include <windows.h>

#include "Runtime/Core/Containers/String.h"

// Formats with the C runtime's printf rules into 10240 bytes (at most 10239 characters kept).
core::string VPrintfToString(const char* format, va_list args);
core::string PrintfToString(const char* format, ...) __attribute__((format(printf, 1, 2)));
const size_t kPrintfToStringBufferSize = 10240;

// Leading blanks (space, tab to carriage return), one sign, decimal digits; wraps on overflow;
// trailing text is ignored.
int32_t ParseDecimalInt(core::string_span s);

// ASCII-only folding ('A'-'Z'); 0 when equal.
int CompareIgnoreCase(core::string_span a, const char* b);
int CompareIgnoreCaseZ(const char* a, const char* b);

// 16 hexadecimal characters to 8 bytes; characters that are not hexadecimal count as 0.
void HexDecode(const char* text16, uint8_t out[8]);
// Two lower-case digits per byte, high nibble first (label 1).
core::string HexEncode(const void* bytes, size_t count);
// Four 32-bit words in memory order, each as eight lower-case digits, least significant first.
core::string GuidToHexText(const GUID& guid, MemoryLabel label);

// Position of the last byte at or below `start` (clamped to length - 1) that is not in `set`,
// or -1.
int64_t FindLastNotOf(const char* bytes, size_t length, const char* set, size_t start);

// Turns backslashes into slashes; a UNC path keeps its server part ("\\server\").
void BackslashesToSlashes(core::string& s);

// Replaces every occurrence, left to right, without searching replaced text again.
void ReplaceAllInString(core::string& s, core::string_span pattern, core::string_span replacement);
void ReplaceAllStd(std::string& text, const std::string& pattern, const std::string& replacement);
void ReplaceAllStdWide(std::basic_string<WCHAR>& text, const std::basic_string<WCHAR>& pattern,
                       const std::basic_string<WCHAR>& replacement);
