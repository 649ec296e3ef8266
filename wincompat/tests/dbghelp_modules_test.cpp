// The module lists of a process, file mappings, library search flags, hidden exports and name
// undecoration.
#include <gtest/gtest.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <unistd.h>

#include <dbghelp.h>

#include <fstream>
#include <string>
#include <vector>

#include "windows.h"
#include "wincompat/dbghelp_testing.h"
#include "wincompat/testing.h"

namespace {

std::string SelfPath() {
  char buffer[4096];
  // readlink adds no terminator, so the string is built from the returned length. A failure
  // returns -1 and yields an empty string.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return std::string(buffer, n > 0 ? (size_t)n : 0);
}

// Reads the module list through Toolhelp and through PSAPI and requires the same count, first
// module, base address and size. Entry 0 must be the running executable.
TEST(ModuleListsTest, SnapshotAndPsapiAgree) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  MODULEENTRY32 e;
  // The caller must fill in dwSize before Module32First, which uses it to check the structure's
  // version.
  e.dwSize = sizeof e;
  std::vector<MODULEENTRY32> entries;
  for (BOOL more = Module32First(snap, &e); more; more = Module32Next(snap, &e)) entries.push_back(e);
  // Read before CloseHandle, which could replace the error that marks a normal end of the list.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
  CloseHandle(snap);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].szExePath, SelfPath());

  DWORD needed = 0;
  HMODULE one[1];
  ASSERT_TRUE(EnumProcessModules(GetCurrentProcess(), one, sizeof one, &needed));
  EXPECT_EQ(needed, entries.size() * sizeof(HMODULE));  // the whole list's size, whatever the buffer
  EXPECT_EQ((uint64_t)(uintptr_t)one[0], (uint64_t)(uintptr_t)entries[0].modBaseAddr);
  MODULEINFO info;
  ASSERT_TRUE(GetModuleInformation(GetCurrentProcess(), one[0], &info, sizeof info));
  EXPECT_EQ(info.SizeOfImage, entries[0].modBaseSize);
  char name[16];
  // Fifteen characters and the terminator fill the 16 bytes. The check needs a test executable
  // whose name has at least 15 characters, as a shorter one would return its own length.
  EXPECT_EQ(GetModuleBaseNameA(GetCurrentProcess(), one[0], name, sizeof name), 15u);  // cut to the buffer
  EXPECT_EQ(std::string(name), std::string(entries[0].szModule).substr(0, 15));
  char path[4096];
  EXPECT_GT(GetModuleFileNameExA(GetCurrentProcess(), one[0], path, sizeof path), 0u);
  EXPECT_EQ(path, SelfPath());
  EXPECT_FALSE(GetModuleInformation(GetCurrentProcess(), (HMODULE)(uintptr_t)1, &info, sizeof info));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(FileMappingTest, ReadOnlyViewsOfWholeFiles) {
  const std::string path = ::testing::TempDir() + "mapping_" + std::to_string(getpid());
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is opened below.
  std::ofstream(path) << "MZ mapped bytes";
  // Widens byte by byte, which is right only for an ASCII path.
  std::u16string wide(path.begin(), path.end());
  HANDLE file = CreateFileW((LPCWSTR)wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // A maximum size of 0, 0 takes the file's current length, and the zero length given to
  // MapViewOfFile extends the view to the end of the mapping.
  HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  const char* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view, 15), "MZ mapped bytes");
  EXPECT_TRUE(UnmapViewOfFile(view));
  // The first call ended the view, so the same address no longer names one and the second call
  // must fail.
  EXPECT_FALSE(UnmapViewOfFile(view));
  CloseHandle(mapping);
  CloseHandle(file);
  // An empty file has nothing to map. Creating the mapping fails with a null handle, unlike
  // CreateFileW, which reports failure as INVALID_HANDLE_VALUE.
  std::ofstream(path, std::ios::trunc).close();
  file = CreateFileW((LPCWSTR)wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_INVALID);
  CloseHandle(file);
  remove(path.c_str());
}

TEST(LibrarySearchTest, SystemAndApplicationFoldersOnly) {
  // A library in the current folder is not found by either search flag.
  const std::string local = "./libwinc_search_probe.so";
  std::ofstream(local) << "";
  struct Case {
    const char* name;
    DWORD flags;
    bool found;
  };
  // kernel32.dll appears under both flags to show that a system library is found only when the
  // system folder is searched. The last row combines the flags, and the current folder must still
  // not count.
  const Case cases[] = {{"kernel32.dll", LOAD_LIBRARY_SEARCH_SYSTEM32, true},
                        {"dbghelp.dll", LOAD_LIBRARY_SEARCH_SYSTEM32, true},
                        {"tlhelp32.dll", LOAD_LIBRARY_SEARCH_SYSTEM32, false},
                        {"kernel32.dll", LOAD_LIBRARY_SEARCH_APPLICATION_DIR, false},
                        {"libwinc_search_probe.so", LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR,
                         false}};
  for (const Case& c : cases) {
    HMODULE m = LoadLibraryExA(c.name, nullptr, c.flags);
    EXPECT_EQ(m != nullptr, c.found) << c.name << " " << c.flags;
    if (m) FreeLibrary(m);
  }
  remove(local.c_str());

  HMODULE help = LoadLibraryExA("dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The same module handle is used before and after, so hiding and showing must act on each
  // GetProcAddress lookup rather than when the library is loaded.
  wincompat::testing::HideExport("StackWalk64");
  EXPECT_EQ(GetProcAddress(help, "StackWalk64"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
  wincompat::testing::ShowAllExports();
  EXPECT_NE(GetProcAddress(help, "StackWalk64"), nullptr);
  FreeLibrary(help);
}

TEST(UndecorateTest, CompleteAndNameOnly) {
  const struct {
    const char* name;
    DWORD flags;
    // The inputs are Itanium-mangled: in _ZN3Foo3barEi, 3Foo and 3bar are length-prefixed names
    // and the final i is an int parameter. UNDNAME_NAME_ONLY drops the parameter list, and an
    // unmangled name such as main comes back unchanged.
    const char* text;
  } cases[] = {{"_ZN3Foo3barEi", UNDNAME_COMPLETE, "Foo::bar(int)"},
               {"_ZN3Foo3barEi", UNDNAME_NAME_ONLY, "Foo::bar"},
               {"_ZN12_GLOBAL__N_13runEv", UNDNAME_NAME_ONLY, "(anonymous namespace)::run"},
               {"_ZNSt6vectorIiSaIiEE9push_backEOi", UNDNAME_NAME_ONLY, "std::vector<int, std::allocator<int> >::push_back"},
               {"main", UNDNAME_COMPLETE, "main"}};
  for (const auto& c : cases) {
    char out[256];
    // The return value counts the characters written without the terminator.
    EXPECT_EQ(UnDecorateSymbolName(c.name, out, sizeof out, c.flags), strlen(c.text));
    EXPECT_STREQ(out, c.text);
  }
  // Four bytes hold three characters of "Foo::bar(int)" and the terminator, so the text is cut and
  // still terminated.
  char small[4];
  UnDecorateSymbolName("_ZN3Foo3barEi", small, sizeof small, UNDNAME_COMPLETE);
  EXPECT_STREQ(small, "Foo");
}

}  // namespace
