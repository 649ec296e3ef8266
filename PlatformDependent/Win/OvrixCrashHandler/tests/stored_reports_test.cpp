// Stored reports: gzip, the meta file, loading with its checks, listing and deleting.
#include <gtest/gtest.h>

#include <mbedtls/md5.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "CrashReportEvent.h"
#include "HandlerFolders.h"
#include "StoredReports.h"
#include "wincompat/testing.h"
#include "wincompat/testing_files.h"

namespace {

std::string N(const WideText& text) { return WideToUtf8(text); }
WideText W(const std::string& text) { return Utf8ToWide(text); }

// Reads through the host's file system and not the Windows calls the handler uses, so planted API
// failures do not touch it. A missing file reads as an empty string.
std::string ReadHost(const WideText& path) {
  std::ifstream in(wincompat::testing::HostPath(N(path)), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Replaces the whole file; the temporary stream closes at the end of the statement, so the bytes
// are on disk before the next call.
void WriteHost(const WideText& path, const std::string& bytes) {
  std::ofstream(wincompat::testing::HostPath(N(path)), std::ios::binary) << bytes;
}
bool Exists(const WideText& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// gzip's own reader, not the library the handler wrote with.
std::string Gunzip(const WideText& path) {
  // The path goes through a shell, hence the quotes; -c sends the result to stdout and leaves the
  // stored file in place.
  std::string command = "gzip -dc '" + wincompat::testing::HostPath(N(path)) + "'";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // gzip exits with an error when the data or its checksum is damaged, so this check covers the
  // stream's integrity as well.
  EXPECT_EQ(pclose(p), 0);
  return out;
}

// Tests share one reports folder and several count what is in it, so SetUp empties it first.
// TearDown lifts planted failures and the fixed clock even when an ASSERT has ended a test early.
class StoredReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const WideText& path : ListStoredReports()) DeleteReportWithMeta(path);
  }
  void TearDown() override {
    wincompat::testing::ClearFailures();
    wincompat::testing::ClearSystemClock();
  }
  // Stores 300 patterned bytes under a name not yet used in this test. The bytes are no gzip
  // stream despite the extension: storing and loading check the digest, not the format. The
  // counter starts over for each test, which works because SetUp has removed the earlier files.
  WideText Store(const std::string& id = "project-1") {
    std::vector<uint8_t> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (uint8_t)(i * 7);
    WideText path = StoredReportsFolder() + W("CrashReport" + std::to_string(++counter_) + ".json.gz");
    EXPECT_EQ(StoreReportWithMeta(bytes, path, id), 0);
    return path;
  }
  int counter_ = 0;
};

TEST_F(StoredReportsTest, CachedReportIsGzipOfItsJsonWithA65ByteMeta) {
  wincompat::testing::SetSystemClock(134381067110340000ull);  // 2026-11-02 15:25:11.034 UTC
  CrashReportEvent report;
  report.localprojectid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  for (int i = 0; i < 100; ++i) report.build_tags.push_back(EngineString("tag"));
  ASSERT_TRUE(CacheCrashReport(report));
  std::vector<WideText> listed = ListStoredReports();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(N(listed[0]), N(StoredReportsFolder()) + "CrashReport2026-11-02_152511034.json.gz");
  // Caching must leave the report unchanged, so serializing it again has to give the very text
  // that was compressed.
  EngineString json = report.ToJSONString();
  EXPECT_EQ(Gunzip(listed[0]), std::string(json.c_str(), json.size()));
  std::string gz = ReadHost(listed[0]);
  // Ten bytes is the length of gzip's fixed header, which opens with 1F 8B.
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ((uint8_t)gz[0], 0x1F);
  EXPECT_EQ((uint8_t)gz[1], 0x8B);

  WideText metaPath = StoredReportsFolder() + W("CrashReport2026-11-02_152511034.json.meta");
  EXPECT_EQ(N(ReportMetaPath(listed[0])), N(metaPath));
  std::string meta = ReadHost(metaPath);
  // The layout adds up to 65 bytes: magic at 0, size at 4, version at 8, a 16-byte digest at 12,
  // and from 28 a project id field of 37 bytes, room for 36 characters and the terminating zero.
  ASSERT_EQ(meta.size(), 65u);
  EXPECT_EQ(meta.substr(0, 4), "OCRM");
  uint32_t size = 0, version = 0;
  // Copied out instead of cast, since the buffer promises no alignment. The fields are compared in
  // the host's byte order.
  memcpy(&size, meta.data() + 4, 4);
  memcpy(&version, meta.data() + 8, 4);
  EXPECT_EQ(size, 65u);
  EXPECT_EQ(version, 514u);
  EXPECT_EQ(std::string(meta.data() + 28), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(meta[64], 0);
  // The digest, as Mbed TLS computes it: MD5 of the report's bytes, zeros to a multiple of 4,
  // then the integrity constant.
  std::string input = gz + std::string((4 - gz.size() % 4) % 4, '\0') +
                      std::string((const char*)kReportIntegrityConstant, sizeof kReportIntegrityConstant);
  // The outer % 4 in the padding matters when the size is already a multiple: 301 bytes get three
  // zeros, but 304 get none instead of four.
  unsigned char digest[16];
  mbedtls_md5_ret((const unsigned char*)input.data(), input.size(), digest);
  EXPECT_EQ(meta.substr(12, 16), std::string((const char*)digest, 16));

  StoredReport loaded;
  EXPECT_EQ(LoadReportWithMeta(loaded, listed[0]), 0);
  EXPECT_EQ(std::string(loaded.bytes.begin(), loaded.bytes.end()), gz);
  EXPECT_EQ(loaded.projectId, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

  // A second report of the same millisecond gets its own, numbered name.
  ASSERT_TRUE(CacheCrashReport(report));
  EXPECT_EQ(ListStoredReports().size(), 2u);
  WideText second = StoredReportsFolder() + W("CrashReport2026-11-02_152511034_1.json.gz");
  // The name is taken, so _1 is added before the extension; the numbered report has its own meta
  // file and loads by itself.
  EXPECT_EQ(LoadReportWithMeta(loaded, second), 0);
  EXPECT_TRUE(Exists(StoredReportsFolder() + W("CrashReport2026-11-02_152511034_1.json.meta")));
}

TEST_F(StoredReportsTest, MetaPathReplacesTheLastExtension) {
  // Only the last extension is replaced, so .json.gz keeps its .json; a name without an extension
  // gets .meta appended.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\r\\a.json.gz", "C:\\r\\a.json.meta"}, {"C:\\r\\a.gz", "C:\\r\\a.meta"}, {"report", "report.meta"}};
  for (const auto& c : cases) EXPECT_EQ(N(ReportMetaPath(W(c.first))), c.second);
}

TEST_F(StoredReportsTest, LoadCodesOverDamagedFiles) {
  struct Case {
    const char* what;
    void (*damage)(const WideText& report, const WideText& meta);
    int code;
  };
  // Overwrites bytes in place, so the file keeps its length and the size checks still pass.
  auto patch = [](const WideText& path, size_t at, const std::string& bytes) {
    std::string all = ReadHost(path);
    all.replace(at, bytes.size(), bytes);
    WriteHost(path, all);
  };
  // The damage functions are plain function pointers, so their lambdas cannot capture patch. A
  // static variable can be used without capture and gives them a way to reach it.
  static decltype(patch)* p = &patch;
  // The digest covers the report and not the meta fields, so those need checks of their own.
  // Version 515 (0x0203) is refused while 0x10202 loads, its low 16 bits still being 514. Writing
  // 37 characters at offset 28 fills the id field up to byte 64 and removes its terminator. Byte
  // 17 of the stored pattern is 17 * 7 = 119, so setting it to 1 is a real change.
  const Case cases[] = {
      {"intact", [](const WideText&, const WideText&) {}, 0},
      {"meta missing", [](const WideText&, const WideText& m) { DeleteFileW(m.c_str()); }, 1},
      {"report missing", [](const WideText& r, const WideText&) { DeleteFileW(r.c_str()); }, 2},
      {"report empty", [](const WideText& r, const WideText&) { WriteHost(r, ""); }, 2},
      {"meta of 64 bytes", [](const WideText&, const WideText& m) { WriteHost(m, ReadHost(m).substr(0, 64)); }, 3},
      {"meta of 66 bytes", [](const WideText&, const WideText& m) { WriteHost(m, ReadHost(m) + "x"); }, 3},
      {"size field 66", [](const WideText&, const WideText& m) { (*p)(m, 4, std::string("\x42\0\0\0", 4)); }, 3},
      {"wrong magic", [](const WideText&, const WideText& m) { (*p)(m, 0, "OCRX"); }, 3},
      {"version 515", [](const WideText&, const WideText& m) { (*p)(m, 8, std::string("\x03\x02\0\0", 4)); }, 5},
      {"version 0x10202", [](const WideText&, const WideText& m) { (*p)(m, 8, std::string("\x02\x02\x01\0", 4)); }, 0},
      {"empty project id", [](const WideText&, const WideText& m) { (*p)(m, 28, std::string(1, '\0')); }, 10},
      {"id field without its end", [](const WideText&, const WideText& m) { (*p)(m, 28, std::string(37, 'x')); }, 3},
      {"report changed by one byte", [](const WideText& r, const WideText&) { (*p)(r, 17, "\x01"); }, 4},
  };
  for (const auto& c : cases) {
    // A fresh pair for each row, so damage does not carry over to the next.
    WideText report = Store();
    WideText meta = ReportMetaPath(report);
    c.damage(report, meta);
    StoredReport loaded;
    // A failed load must leave the caller's project id as it was; the marker would reveal an early
    // write.
    loaded.projectId = "untouched";
    EXPECT_EQ(LoadReportWithMeta(loaded, report), c.code) << c.what;
    if (c.code != 0) {
      EXPECT_EQ(loaded.projectId, "untouched") << c.what;
    }
  }
  // A report whose meta file is gone stays on disk.
  WideText orphan = Store();
  DeleteFileW(ReportMetaPath(orphan).c_str());
  StoredReport loaded;
  EXPECT_EQ(LoadReportWithMeta(loaded, orphan), 1);
  EXPECT_TRUE(Exists(orphan));
}

TEST_F(StoredReportsTest, ProjectIdsUpToTheirField) {
  const std::string id36(36, 'p');
  StoredReport loaded;
  EXPECT_EQ(LoadReportWithMeta(loaded, Store(id36)), 0);
  EXPECT_EQ(loaded.projectId, id36);
  // A longer id would not survive the field: nothing is stored.
  WideText path = StoredReportsFolder() + W("TooLong.json.gz");
  EXPECT_EQ(StoreReportWithMeta(std::vector<uint8_t>(10, 1), path, std::string(37, 'p')), 6);
  EXPECT_FALSE(Exists(path));
  // An empty report is refused with code 2, the same code a load gives for an empty file.
  EXPECT_EQ(StoreReportWithMeta({}, path, "p"), 2);
  EXPECT_FALSE(Exists(path));
}

// A store that fails at any write or at the read-back reports failure and leaves nothing behind.
TEST_F(StoredReportsTest, FailedStoreKeepsNothing) {
  struct Case {
    const char* api;
    int nth;
    int code;
  };
  // The numbers follow the order of calls in a store: the first CreateFileW and WriteFile write
  // the report, the second CreateFileW and first ReadFile read it back, and the third CreateFileW
  // and second WriteFile write the meta file. A failed read-back gives 2, a failed write 6. An
  // extra file call in the store would shift these numbers.
  const Case cases[] = {{"CreateFileW", 1, 6}, {"WriteFile", 1, 6}, {"CreateFileW", 2, 2},
                        {"ReadFile", 1, 2},    {"CreateFileW", 3, 6}, {"WriteFile", 2, 6}};
  for (const auto& c : cases) {
    WideText path = StoredReportsFolder() + W(std::string("Failing") + c.api + std::to_string(c.nth) + ".json.gz");
    wincompat::testing::FailCall(c.api, c.nth, ERROR_DISK_FULL);
    EXPECT_EQ(StoreReportWithMeta(std::vector<uint8_t>(100, 3), path, "p"), c.code) << c.api << " " << c.nth;
    // Lifted before the checks, so that they run with working file calls.
    wincompat::testing::ClearFailures();
    EXPECT_FALSE(Exists(path)) << c.api << " " << c.nth;
    EXPECT_FALSE(Exists(ReportMetaPath(path))) << c.api << " " << c.nth;
  }
  CrashReportEvent report;
  report.localprojectid = "p";
  // The second write is the meta file's, so the report is already on disk by then and has to be
  // removed again.
  wincompat::testing::FailCall("WriteFile", 2, ERROR_DISK_FULL);
  EXPECT_FALSE(CacheCrashReport(report));
  wincompat::testing::ClearFailures();
  EXPECT_TRUE(ListStoredReports().empty());
}

TEST_F(StoredReportsTest, ListAndDelete) {
  EXPECT_TRUE(ListStoredReports().empty());
  WideText a = Store(), b = Store();
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, (StoredReportsFolder() + W("folder.json.gz")).c_str(), nullptr), 0);
  WriteHost(StoredReportsFolder() + W("other.txt"), "x");
  std::vector<WideText> listed = ListStoredReports();
  // Neither the folder, despite its matching name, nor the text file is listed.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(DeleteReportWithMeta(a), 0);
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(ReportMetaPath(a)));
  DeleteFileW(ReportMetaPath(b).c_str());
  // Code 1 says the meta file was missing, yet the report itself is deleted; the repeated call
  // finds no report and gives 2.
  EXPECT_EQ(DeleteReportWithMeta(b), 1);
  EXPECT_EQ(DeleteReportWithMeta(b), 2);
  EXPECT_TRUE(ListStoredReports().empty());
  // SetUp deletes only what ListStoredReports returns, which leaves folders out, so this one has
  // to be removed here.
  RemoveDirectoryW((StoredReportsFolder() + W("folder.json.gz")).c_str());
}

}  // namespace
