// UTF-8 <-> UTF-16 for Windows calls, into engine strings.
#pragma once
#include <cstddef>

#include "Runtime/Core/Containers/String.h"

// The output holds the UTF-16 form (cleared when the text is empty or cannot be converted).
void WidenUtf8(core::string_span s, core::wide_string& out);
// The output holds the text in the code page (every caller passes CP_UTF8).
void NarrowUtf16(const WCHAR* s, size_t length, core::string& out, unsigned codePage);
