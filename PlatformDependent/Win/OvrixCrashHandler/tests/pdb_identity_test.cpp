// The PDB identity of images on disk, over built and damaged PE files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "PdbIdentity.h"
#include "PeBuilder.h"
#include "wincompat/testing.h"

namespace {

// The process id keeps parallel runs apart. The unnamed stream closes at the end of its statement,
// so the bytes are in the file before the path is returned.
std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = ::testing::TempDir() + "pdb_" + std::to_string(GetCurrentProcessId()) + "_" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
  return path;
}

TEST(PdbIdentityTest, BuiltAndDamagedFiles) {
  struct Case {
    const char* what;
    PeFile pe;
    bool valid;
    const char* message;  // printed before the path, or none
  };
  PeFile after;
  after.otherEntryFirst = true;
  PeFile noMz;
  noMz.cutTo = 1;
  PeFile farHeader;
  // Close to the top of the 32-bit range: adding 0x10 already wraps to 0, so a bounds check done
  // in 32 bits would accept it.
  farHeader.lfanew = 0xFFFFFFF0u;
  PeFile shortHeader;
  shortHeader.lfanew = 0x3FE;
  PeFile noDirectory;
  noDirectory.debugRva = 0;
  PeFile hugeDirectory;
  hugeDirectory.debugSize = 0x7FFFFFFF;
  PeFile manySections;
  // 65535 section headers of 40 bytes each would take 2621400 bytes, far more than the file holds.
  manySections.sections = 0xFFFF;
  PeFile farRecord;
  // In 32 bits, 0xFFFFFFF0 plus the record's 24 bytes wraps to 8, which would look like an offset
  // inside the file.
  farRecord.rawData = 0xFFFFFFF0u;
  PeFile cutRecord;
  cutRecord.rawData = 0x3F0;  // the record's 24 bytes run past the end
  PeFile openPath;
  openPath.terminatePath = false;
  PeFile otherSignature;
  otherSignature.signature = "NB10";
  PeFile cutFile;
  cutFile.cutTo = 0x220;
  // Failures in the NT headers or in finding the debug directory print a message. A missing MZ,
  // and trouble in the directory's data or in the record, give an invalid result without a word.
  const Case cases[] = {
      {"a CodeView record", PeFile(), true, nullptr},
      {"the record after another entry", after, true, nullptr},
      {"no MZ", noMz, false, nullptr},
      {"e_lfanew past the end", farHeader, false, "Error: Invalid NT signature in file "},
      {"NT headers cut off", shortHeader, false, "Error: Invalid NT signature in file "},
      {"no debug directory", noDirectory, false, "Error: No debug directory found in file "},
      {"a directory larger than the file", hugeDirectory, false, "Error: No debug directory found in file "},
      {"a section table past the end", manySections, false, "Error: No debug directory found in file "},
      {"raw data past the end", farRecord, false, nullptr},
      {"raw data + 24 past the end", cutRecord, false, nullptr},
      {"a path without its NUL", openPath, false, nullptr},
      {"another record signature", otherSignature, false, nullptr},
      {"the file cut inside the directory", cutFile, false, nullptr},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string path = Write(std::to_string(i) + ".exe", c.pe.Bytes());
    wincompat::testing::CaptureStdout();
    PdbIdentity id = ReadPdbIdentity(path);
    // Text still in the stdio buffer would miss the capture, so it is flushed before the capture
    // is taken.
    fflush(stdout);
    const std::string printed = wincompat::testing::TakeStdout();
    EXPECT_EQ(id.valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(id.pdbPath, "C:\\build\\Player.pdb");
      // The comparison is case-sensitive: 32 upper-case hex digits, then a lower-case "2a".
      EXPECT_STREQ(id.debugId, "123456789ABCDEF00123456789ABCDEF2a");
      EXPECT_EQ(id.age, PeFile::kAge);
    } else {
      EXPECT_TRUE(id.pdbPath.empty());
    }
    // The whole output is compared, so a success or a silent failure must print nothing at all.
    EXPECT_EQ(printed, c.message ? std::string(c.message) + path + "\n" : std::string());
    remove(path.c_str());
  }
}

TEST(PdbIdentityTest, FilesThatCannotBeMapped) {
  const std::string missing = ::testing::TempDir() + "pdb_missing.exe";
  const std::string empty = Write("empty.exe", {});
  // A missing file fails at the open. An empty one opens, but Windows cannot map a file of length
  // zero, so it fails one step later and with another message.
  const std::pair<std::string, std::string> cases[] = {
      {missing, "Error: Unable to open file "}, {empty, "Error: Unable to create file mapping for "}};
  for (const auto& c : cases) {
    wincompat::testing::CaptureStdout();
    EXPECT_FALSE(ReadPdbIdentity(c.first).valid);
    fflush(stdout);
    EXPECT_EQ(wincompat::testing::TakeStdout(), c.second + c.first + "\n");
  }
  remove(empty.c_str());
  // The empty file fails with its file handle already open, so the count of zero shows that the
  // early exit closes it too.
  EXPECT_EQ(wincompat::testing::LiveObjects("handle"), 0);
}

TEST(PdbIdentityTest, CloseHandleIfValid) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE slots[] = {event, nullptr, INVALID_HANDLE_VALUE};
  // The loop takes references so that the function resets the array's own slots. Null and
  // INVALID_HANDLE_VALUE are accepted, and both end as INVALID_HANDLE_VALUE.
  for (HANDLE& slot : slots) {
    CloseHandleIfValid(&slot);
    EXPECT_EQ(slot, INVALID_HANDLE_VALUE);
  }
  // event still holds the old handle value, as only its copy in the array was reset. A second
  // close fails because the first one really closed it.
  EXPECT_FALSE(CloseHandle(event));
}

}  // namespace
