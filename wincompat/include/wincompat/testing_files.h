// Test controls of the Windows file model: where the sandbox lives, how a Windows path maps into
// it, the executable path, the recycle bin and the free-space answer.
#pragma once
#include <cstdint>
#include <string>

namespace wincompat::testing {

// The host folder holding one folder per drive letter ("C", "D", ...) and "UNC" for network
// names. Default: $WINCOMPAT_SANDBOX, else a folder under /tmp for this process (removed at exit).
// A rooted path without a drive ("\tmp\x", "/tmp/x") names the host's own file system, and
// relative paths follow the host's working folder until SetCurrentDirectoryW picks another.
void SetSandboxRoot(const std::string& hostFolder);
std::string SandboxRoot();
// The host path of a Windows path (UTF-8; "\\?\" and "/" accepted), without checking existence.
std::string HostPath(const std::string& windowsPath);
// What GetModuleFileNameW reports for the executable (a Windows path, UTF-8); empty: the real one.
void SetExecutablePath(const std::string& windowsPath);
// Host folder into which SHFileOperationW with FOF_ALLOWUNDO moves what it deletes.
std::string RecycleBinFolder();
// Bytes GetDiskFreeSpaceExW reports as available (all of them when set); 0 = the host's answer.
void SetDiskFreeSpace(uint64_t bytes);
// Forgets the attribute table (READONLY, HIDDEN, ...) and the current directory set by
// SetCurrentDirectoryW.
void ResetFileModel();

}  // namespace wincompat::testing
