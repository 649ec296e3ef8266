// Share modes between processes: a child process opens a file this process holds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <windows.h>

#include "wincompat/testing.h"
#include "wincompat/testing_files.h"

namespace {

// The child: "<access> <share> <host path>" in the variable; exits with the open's error.
const char kChildVariable[] = "WINCOMPAT_SHARE_TEST_OPEN";
// Runs during static initialization, before main. A process started with the variable set does its
// one open and exits without running tests; otherwise this just yields 0.
[[maybe_unused]] const int g_child = [] {
  if (const char* request = getenv(kChildVariable)) {
    unsigned long access = 0, share = 0;
    int used = 0;
    // %n gives the offset where the path begins, so the path may contain spaces. For "80000000 3
    // /tmp/x" it is 11.
    sscanf(request, "%lx %lx %n", &access, &share, &used);
    std::u16string path;
    for (const char* p = request + used; *p; ++p) path.push_back((char16_t)*p);
    HANDLE h = CreateFileW((LPCWSTR)path.c_str(), (DWORD)access, (DWORD)share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // A process exit status keeps 8 bits, enough for ERROR_SHARING_VIOLATION, which is 32.
    _exit(h == INVALID_HANDLE_VALUE ? (int)GetLastError() : 0);
  }
  return 0;
}();

// Starts this same program as the child. The variable is removed afterwards, or later processes
// started from here would also open the file and exit.
DWORD OpenInChild(DWORD access, DWORD share, const std::string& host) {
  char request[64];
  snprintf(request, sizeof request, "%lx %lx ", (unsigned long)access, (unsigned long)share);
  setenv(kChildVariable, (request + host).c_str(), 1);
  const DWORD code = wincompat::testing::RunProcessAndWait(u"/proc/self/exe");
  unsetenv(kChildVariable);
  return code;
}

TEST(ShareModes, HoldAgainstOtherProcesses) {
  const std::u16string path = u"C:\\share_test.bin";
  const std::string host = wincompat::testing::HostPath("C:\\share_test.bin");
  struct Case {
    DWORD heldAccess;
    DWORD heldShare;
    DWORD access;
    DWORD share;
    DWORD result;
  } cases[] = {
      {GENERIC_READ | GENERIC_WRITE, 0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, 0},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
      // The other open must share what this one has.
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0},
  };
  // In the third case the holder shares reading only, so the child's write access is refused.
  for (const Case& c : cases) {
    HANDLE h = CreateFileW((LPCWSTR)path.c_str(), c.heldAccess, c.heldShare, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenInChild(c.access, c.share, host), c.result) << c.heldAccess << " " << c.heldShare << " " << c.access;
    CloseHandle(h);
    // The same request succeeds once the handle is closed, which shows that the handle caused the
    // refusal.
    EXPECT_EQ(OpenInChild(c.access, c.share, host), 0u);
  }
  DeleteFileW((LPCWSTR)path.c_str());
}

}  // namespace
