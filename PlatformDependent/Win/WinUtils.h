// Windows error texts.
#pragma once
#include <cstdint>

#include "Runtime/Core/Containers/String.h"

// The system's message for a Windows error code, UTF-8, with its trailing line break; "Unknown
// error [N]" when the system has none.
core::string FormatSystemError(uint32_t code);
