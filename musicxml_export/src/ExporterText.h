// Text helpers shared by the whole export plug-in: UTF-8/UTF-16 conversion, host string copies,
// JSON string literals and the plug-in's own error results.
#pragma once
#include <windows.h>

#include <string>

namespace txxml {

using WideString = std::basic_string<WCHAR>;

WideString Utf8ToWide(const char* text);
std::string WideToUtf8(const WideString& text);
// A malloc'd NUL-terminated copy for the host, or null when the heap has no room.
char* CopyToCString(const std::string& text);
// A JSON string literal, quotes included.
WideString JsonQuote(const WideString& text);
// {"status":"error","message":<message>}
std::string MakeErrorJson(const std::string& message);

}  // namespace txxml
