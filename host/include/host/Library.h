// Loading a deliverable in either build: LoadLibrary and GetProcAddress (on Linux through the
// platform layer, which maps "X.dll" to "X.so"), and the folder of the running program.
#pragma once
#include <string>
#include <vector>

namespace host {

// The loaded module, or null with a message in *error.
void* OpenLibrary(const std::string& path, std::string* error);
void* LibrarySymbol(void* library, const char* name);
void CloseLibrary(void* library);

// Folder of the running program, and a deliverable's file in it ("FlareJobs" -> ".../FlareJobs.dll"
// in the Windows build, ".../FlareJobs.so" in the Linux build).
std::string ProgramDir();
std::string ProgramDirFile(const std::string& deliverable);

// Windows build: the names in a loaded module's export table, sorted.
std::vector<std::string> ModuleExports(void* library);

}  // namespace host
