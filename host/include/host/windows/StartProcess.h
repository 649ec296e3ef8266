// Windows build: starting a program with chosen standard handles, for the fake player and its
// runner. Handles marked inheritable go with the new process.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace host {

// The process handle (its thread handle closed), or null with GetLastError() set. The arguments
// are quoted as the C runtime's command-line parser reads them back.
HANDLE StartProcess(const std::string& program, const std::vector<std::string>& args, HANDLE in, HANDLE out,
                    HANDLE err, DWORD* pid = nullptr);

}  // namespace host
