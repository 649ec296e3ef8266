/*
 * Tests process handles, process creation, environment variables, the temp path and the version
 * check. StartChild forks a child that blocks on a pipe, so a test can open and query it while it
 * is surely running, then let it end by writing one byte. Where a forked child's exit code is
 * checked, waitpid comes after the check, because the code disappears with the zombie.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "windows.h"

namespace {

// After a fork the child has its own copy at the same address, so one pointer serves for both
// processes and the text tells whose memory was read.
char g_marker[16] = "parent";

// A child that waits for a byte on `gate`, then ends with `code`.
pid_t StartChild(int code, int* gateWrite) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // If the child kept this copy of the write end, its read would never see end of file after the
    // parent closed the gate.
    close(fds[1]);
    strcpy(g_marker, "child!");
    char c;
    // End of file returns 0, so closing the gate without writing also ends the child with its
    // normal code. _exit skips the exit handlers and buffered output inherited from the test
    // process.
    if (read(fds[0], &c, 1) < 0) _exit(99);
    _exit(code);
  }
  close(fds[0]);
  *gateWrite = fds[1];
  // The caller now owns both the gate, which it has to close, and the child, which it has to reap.
  return pid;
}

TEST(Processes, OpenFailsForNoProcess) {
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // This still fits a positive pid_t but lies far above the ids Linux hands out, so no process can
  // have it.
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x7FFFFFF0u), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Processes, WaitSeesTheEndAndTheExitCodeOfAChild) {
  int gate = -1;
  pid_t pid = StartChild(3, &gate);
  HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetProcessId(p), (DWORD)pid);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(p, 0), WAIT_TIMEOUT);

  // Among other handles the process counts once it ends; an earlier signalled index wins.
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE set[2] = {p, e};
  // The event resets itself when a wait takes it, so the first wait returns index 1 and clears it.
  // The second can then end only through the process at index 0.
  SetEvent(e);
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 1000), WAIT_OBJECT_0 + 1);
  ASSERT_EQ(write(gate, "x", 1), 1);
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 3u);

  // Once reaped, the code is gone.
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(GetExitCodeProcess(p, &code));
  CloseHandle(e);
  CloseHandle(p);
  close(gate);
}

// The handler reads the exit code of its parent, which is not its child: the zombie's code is
// read while the parent's own parent has not reaped it.
TEST(Processes, ExitCodeOfAProcessThatIsNotOurChild) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t middle = fork();
  if (middle == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) _exit(7);
    // The test is not the grandchild's parent and learns its pid only through this pipe.
    if (write(fds[1], &grandchild, sizeof grandchild) < 0) _exit(1);
    pause();  // keeps the grandchild an unreaped zombie
    _exit(0);
  }
  pid_t grandchild = 0;
  ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), (ssize_t)sizeof grandchild);
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)grandchild);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(WaitForSingleObject(p, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(p);
  // Killing the middle process leaves the zombie to a new parent that may reap it, so the exit
  // code has to be read before this.
  kill(middle, SIGKILL);
  waitpid(middle, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
}

TEST(Processes, ReadProcessMemoryIsAllOrNothing) {
  int gate = -1;
  pid_t pid = StartChild(0, &gate);
  HANDLE p = OpenProcess(PROCESS_ALL_ACCESS, FALSE, (DWORD)pid);
  ASSERT_NE(p, nullptr);
  char buf[16] = {};
  SIZE_T n = 0;
  // The child rewrote its copy of the marker right after the fork.
  for (int i = 0; i < 1000 && strcmp(buf, "child!") != 0; ++i) {
    // Nothing signals when the child's strcpy has run, so the read is repeated about once a
    // millisecond, up to 1000 times. A copy caught halfway just fails the comparison.
    ASSERT_TRUE(ReadProcessMemory(p, g_marker, buf, sizeof buf, &n));
    usleep(1000);
  }
  EXPECT_STREQ(buf, "child!");
  EXPECT_EQ(n, sizeof buf);
  // Address 16 lies in the first page, which is normally unmapped, so no byte can be copied and n
  // has to drop from 16 to 0.
  EXPECT_FALSE(ReadProcessMemory(p, (LPCVOID)16, buf, sizeof buf, &n));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PARTIAL_COPY);
  EXPECT_EQ(n, 0u);
  // Own memory through the pseudo handle.
  EXPECT_TRUE(ReadProcessMemory(GetCurrentProcess(), g_marker, buf, 7, &n));
  // Seven bytes are the six letters and their zero. The child changed only its own copy, so this
  // one still reads parent.
  EXPECT_STREQ(buf, "parent");
  ASSERT_EQ(write(gate, "x", 1), 1);
  waitpid(pid, nullptr, 0);
  CloseHandle(p);
  close(gate);
}

TEST(Processes, TerminateGivesItsCodeThroughTheHandle) {
  int gate = -1;
  pid_t pid = StartChild(0, &gate);
  HANDLE p = OpenProcess(PROCESS_ALL_ACCESS, FALSE, (DWORD)pid);
  ASSERT_NE(p, nullptr);
  // A POSIX wait status has room for eight bits of exit code, which would leave 5 of this value,
  // and a killed process has none. The full code has to come from elsewhere.
  EXPECT_TRUE(TerminateProcess(p, 0xC0000005u));
  EXPECT_EQ(WaitForSingleObject(p, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 0xC0000005u);
  // The child is not reaped yet, so its pid still exists, but an ended process can't be terminated
  // again.
  EXPECT_FALSE(TerminateProcess(p, 1));
  waitpid(pid, nullptr, 0);
  CloseHandle(p);
  close(gate);
}

TEST(Processes, CurrentProcessNeverEnds) {
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), WAIT_TIMEOUT);
}

// A file that can't be opened gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CreateProcess, RecordModeWritesTheLineAndStartsNothing) {
  char path[] = "/tmp/create_process_log_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("WINCOMPAT_CREATE_PROCESS_LOG", path, 1);
  // CreateProcessW takes a writable line, so the text is held in a string and not passed as a
  // literal. The program doesn't exist, so a real start would fail.
  std::u16string line = u"\"/no/such program\" \"kvtUrl=x\" ";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessW(nullptr, (LPWSTR)line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
  // Starts at 1 so that the 0 below must have been written by the call.
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  // The line is recorded exactly, trailing space included, with a newline added.
  EXPECT_EQ(ReadText(path), "\"/no/such program\" \"kvtUrl=x\" \n");
  // Record mode has to be off again before a test that starts a real program.
  unsetenv("WINCOMPAT_CREATE_PROCESS_LOG");
  unlink(path);
}

TEST(CreateProcess, StartsTheProgramOrReportsItMissing) {
  std::u16string line = u"/bin/sh -c \"exit 5\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // With no application name given, the program is taken from the start of the line.
  ASSERT_TRUE(CreateProcessW(nullptr, (LPWSTR)line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_NE(pi.dwProcessId, 0u);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 5u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  std::u16string missing = u"/no/such/program --x";
  EXPECT_FALSE(CreateProcessW(nullptr, (LPWSTR)missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST(Environment, LengthsFollowTheWindowsRules) {
  const char16_t* name = u"WINCOMPAT_TEST_VARIABLE";
  WCHAR buf[260];
  struct Case {
    size_t length;
    DWORD result;
  } cases[] = {{0, 0}, {1, 1}, {259, 259}, {260, 261}, {300, 301}};
  // A value that fits returns its length without the zero: 259 characters fill the 260 units. At
  // 260 characters the result is 261, the size needed with the zero, so a result above the buffer
  // size means it was too small. An empty value returns 0 just as a missing one does; the last
  // error marks the missing one.
  for (const auto& c : cases) {
    std::u16string value(c.length, u'v');
    ASSERT_TRUE(SetEnvironmentVariableW((LPCWSTR)name, (LPCWSTR)value.c_str()));
    EXPECT_EQ(GetEnvironmentVariableW((LPCWSTR)name, buf, 260), c.result) << c.length;
  }
  ASSERT_TRUE(SetEnvironmentVariableW((LPCWSTR)name, nullptr));
  EXPECT_EQ(GetEnvironmentVariableW((LPCWSTR)name, buf, 260), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);
}

TEST(Environment, TempPathEndsWithASeparator) {
  setenv("TMP", "C:\\Temp", 1);
  WCHAR buf[261];
  DWORD n = GetTempPathW(261, buf);
  EXPECT_EQ(std::u16string((const char16_t*)buf, n), u"C:\\Temp\\");
  // The path with its added separator has 8 characters. A buffer of 3 is too small, so the result
  // is the size needed with the zero, 9.
  EXPECT_EQ(GetTempPathW(3, buf), 9u);
}

TEST(Version, ReportsWindows10) {
  // The minor version counts only when the majors are equal: 6.3 passes on 10.0 although 3 is
  // above 0, while 10.1 fails. The service pack asked for stays 0 from the initializer.
  auto atLeast = [](DWORD major, DWORD minor) {
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    ULONGLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
  };
  // Five DWORDs take 20 bytes, the 128 characters 256 and the tail 8. The sum holds only with
  // two-byte WCHARs.
  EXPECT_EQ(sizeof(OSVERSIONINFOEXW), 284u);
  EXPECT_TRUE(atLeast(10, 0));
  EXPECT_TRUE(atLeast(6, 3));
  EXPECT_TRUE(atLeast(5, 1));
  EXPECT_FALSE(atLeast(10, 1));
  EXPECT_FALSE(atLeast(11, 0));
}

}  // namespace
