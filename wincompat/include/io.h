// The C runtime's descriptor calls that glibc lacks (Linux build only).
#pragma once
#include <stdint.h>

#ifndef _O_TEXT
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000
#define _O_WTEXT 0x10000
#endif

extern "C" {
// Gives a C runtime descriptor for a handle of the layer. Standard handles and pipes map to their
// own file descriptors; the descriptor takes the handle over, as on Windows.
int _open_osfhandle(intptr_t osfhandle, int flags);
intptr_t _get_osfhandle(int fd);
}

#include <stdio.h>
#include <unistd.h>
// The C runtime's underscore names of the POSIX descriptor calls.
inline FILE* _fdopen(int fd, const char* mode) { return fdopen(fd, mode); }
inline int _fileno(FILE* stream) { return fileno(stream); }
inline int _dup2(int from, int to) { return dup2(from, to); }
