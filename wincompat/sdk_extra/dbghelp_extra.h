// Debugging help library values that mingw-w64's dbghelp.h lacks. Both builds use this header;
// the values are unverified against the Windows SDK.
#pragma once
#include <dbghelp.h>

#ifndef SLMFLAG_NO_SYMBOLS
#define SLMFLAG_NO_SYMBOLS 0x4
#endif
