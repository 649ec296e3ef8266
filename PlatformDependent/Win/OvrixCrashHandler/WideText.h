// UTF-16 texts of Windows paths and their UTF-8 forms.
#pragma once
#include <windows.h>

#include <string>

using WideText = std::basic_string<WCHAR>;

WideText Utf8ToWide(const std::string& text);
std::string WideToUtf8(const WideText& text);
