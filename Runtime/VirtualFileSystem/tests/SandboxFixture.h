// Each test gets an empty sandbox (drive folders under a fresh host folder).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <windows.h>

#include "PlatformDependent/Win/LocalFileSystemWindows.h"
#include "PlatformDependent/Win/WinUtils.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"
#include "wincompat/testing.h"
#include "wincompat/testing_files.h"

// SetUp creates the host folder and points the emulated platform at it, and TearDown deletes it.
// Put, Get, Dir and Attributes call the platform directly, so a test can prepare and check files
// without going through the handler it tests.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/foundation-files-XXXXXX";
    // mkdtemp writes the final name into dir, which must therefore be a writable array and is read
    // only afterwards.
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_Root = dir;
    wincompat::testing::SetSandboxRoot(m_Root);
    wincompat::testing::ResetFileModel();
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\"));
    // Comes last, so that the test body starts without traces of the set-up calls.
    wincompat::testing::Reset();
  }
  void TearDown() override {
    wincompat::testing::Reset();
    if (system(("rm -rf '" + m_Root + "'").c_str()) != 0) ADD_FAILURE() << "sandbox not removed";
  }
  static WindowsFileHandler& Handler() {
    // The cast holds because the VirtualFileSystem constructor stores a WindowsFileHandler as the
    // local handler.
    return *static_cast<WindowsFileHandler*>(GetVirtualFileSystem().GetLocalHandler());
  }
  static FileEntry Entry(const std::string& path) {
    FileEntry e;
    e.SetPath(core::string_span(path.data(), path.size()));
    return e;
  }
  // Writes a file through the platform directly.
  static void Put(const std::string& path, const std::string& text) {
    // Each char becomes one UTF-16 unit, so these helpers suit ASCII paths only.
    std::u16string w(path.begin(), path.end());
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    DWORD n = 0;
    WriteFile(h, text.data(), (DWORD)text.size(), &n, nullptr);
    CloseHandle(h);
  }
  static std::string Get(const std::string& path) {
    std::u16string w(path.begin(), path.end());
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The marker text tells a file that cannot be opened from an empty one.
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    char buf[512];
    DWORD n = 0;
    // A single read: text beyond 512 bytes is not returned.
    ReadFile(h, buf, sizeof buf, &n, nullptr);
    CloseHandle(h);
    return std::string(buf, n);
  }
  static void Dir(const std::string& path) {
    std::u16string w(path.begin(), path.end());
    ASSERT_TRUE(CreateDirectoryW(w.c_str(), nullptr)) << path;
  }
  static DWORD Attributes(const std::string& path) {
    std::u16string w(path.begin(), path.end());
    return GetFileAttributesW(w.c_str());
  }
  std::string m_Root;
};
