/*
 * Keeps compressed crash reports on disk, each as a pair of a data file and a small meta file.
 * CacheCrashReport serialises and compresses a report and stores it under a free name;
 * LoadReportWithMeta checks the pair before handing out its bytes and project id. Both sides rely
 * on the same meta layout, the same Digest and the same path rule in ReportMetaPath, so a change
 * to one of these has to fit reports already stored.
 */
#include "StoredReports.h"

#include <shlobj.h>
#include <zlib.h>

#include <cstring>

#include "CrashReportEvent.h"
#include "HandlerFolders.h"
#include "Runtime/Utilities/MD5.h"

namespace {

// The meta file holds the magic at 0, its size at 4, the version at 8, the 16 digest bytes at 12
// and the project id at 28. The id field of 37 bytes, 36 characters and a terminator, ends at 65,
// the size of the whole file.
constexpr char kMetaMagic[4] = {'O', 'C', 'R', 'M'};
constexpr size_t kMetaDigestOffset = 12;
constexpr size_t kMetaProjectOffset = 28;
constexpr size_t kMetaProjectField = 37;
constexpr int kMaxNameSuffix = 1000;

}  // namespace

// Writer and reader append the same value, so only the handler makes a matching digest.
const uint8_t kReportIntegrityConstant[32] = {0x4F, 0x43, 0x48, 0x2D, 0x72, 0x65, 0x70, 0x6F, 0x72, 0x74, 0x2D,
                                            0x6D, 0x65, 0x74, 0x61, 0x9E, 0x31, 0xC7, 0x58, 0x0D, 0xA2, 0x64,
                                            0xF3, 0x1B, 0x8C, 0x47, 0xE5, 0x02, 0xB9, 0x76, 0x2A, 0xD4};

namespace {

void Digest(const std::vector<uint8_t>& bytes, uint8_t digest[16]) {
  std::vector<uint8_t> input(bytes);
  // Ten bytes are padded to 12 and hashed as 44 with the constant; a length that is already a
  // multiple of 4 gets no padding.
  input.resize((input.size() + 3) & ~(size_t)3, 0);
  input.insert(input.end(), kReportIntegrityConstant, kReportIntegrityConstant + sizeof kReportIntegrityConstant);
  Md5Digest(input.data(), (int32_t)input.size(), digest);
}

// The whole file, opened without sharing. False when it cannot be opened or read whole.
bool ReadWholeFile(const WideText& path, std::vector<uint8_t>& out) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size = {};
  // The upper limit keeps the size within the DWORD that ReadFile takes. An empty file passes and
  // yields no bytes, so callers that need data test for that themselves.
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart >= 0 && size.QuadPart <= 0x7FFFFFFF &&
            SetFilePointer(file, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
  if (ok) {
    out.resize((size_t)size.QuadPart);
    for (size_t done = 0; ok && done < out.size();) {
      DWORD got = 0;
      // A read may return less than asked, hence the loop; zero bytes before the end means the
      // file came up short and counts as a failure.
      ok = ReadFile(file, out.data() + done, (DWORD)(out.size() - done), &got, nullptr) && got > 0;
      done += got;
    }
  }
  CloseHandle(file);
  return ok;
}

// Writes the bytes to a file made by `disposition`; false when any byte did not arrive.
bool WriteNewFile(const WideText& path, DWORD disposition, const void* bytes, size_t size, bool* existed) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Read right after the failed open, before another call can change the last error. CREATE_NEW
    // reports a taken name this way.
    if (existed) *existed = GetLastError() == ERROR_FILE_EXISTS;
    return false;
  }
  DWORD written = 0;
  bool ok = size <= 0xFFFFFFFFu && WriteFile(file, bytes, (DWORD)size, &written, nullptr) && written == size;
  // CloseHandle stands first so that the file is closed even when the write has failed.
  ok = CloseHandle(file) && ok;
  return ok;
}

// Stores under a path that must not exist yet; *existed tells a name collision apart.
int StoreNew(const std::vector<uint8_t>& bytes, const WideText& path, const std::string& projectId, bool* existed) {
  *existed = false;
  if (bytes.empty()) return kReportDataMissing;
  // An id that does not fit its field would change on the way to the upload; refuse it whole.
  if (projectId.size() > kReportProjectIdMax) return kReportCannotWrite;
  WideText metaPath = ReportMetaPath(path);
  SHCreateDirectoryExW(nullptr, GetParentFolder(path).c_str(), nullptr);
  if (!WriteNewFile(path, CREATE_NEW, bytes.data(), bytes.size(), existed)) {
    // On a name collision the file belongs to another report and must stay.
    if (!*existed) DeleteFileW(path.c_str());
    return kReportCannotWrite;
  }
  // The digest is taken from the bytes read back, so it describes what is really on disk.
  std::vector<uint8_t> back;
  if (!ReadWholeFile(path, back) || back.empty()) {
    DeleteFileW(path.c_str());
    return kReportDataMissing;
  }
  // Zero-filled, so an id of up to 36 characters is followed by the terminator that the loader
  // looks for.
  uint8_t meta[kReportMetaSize] = {};
  memcpy(meta, kMetaMagic, 4);
  uint32_t size = kReportMetaSize, version = kReportMetaVersion;
  memcpy(meta + 4, &size, 4);
  memcpy(meta + 8, &version, 4);
  Digest(back, meta + kMetaDigestOffset);
  memcpy(meta + kMetaProjectOffset, projectId.data(), projectId.size());
  // CREATE_ALWAYS replaces a meta file left behind by an earlier report of the same name.
  if (!WriteNewFile(metaPath, CREATE_ALWAYS, meta, sizeof meta, nullptr)) {
    // Neither file may stay: a report without its meta file is never uploaded nor cleaned up.
    DeleteFileW(metaPath.c_str());
    DeleteFileW(path.c_str());
    return kReportCannotWrite;
  }
  return kReportOk;
}

}  // namespace

bool GzipCompress(const void* bytes, size_t size, std::vector<uint8_t>& out) {
  z_stream stream = {};
  // 15 selects the largest window, and adding 16 asks zlib for the gzip wrapper.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&stream, (uLong)size));
  stream.next_in = (Bytef*)bytes;
  stream.avail_in = (uInt)size;
  stream.next_out = out.data();
  stream.avail_out = (uInt)out.size();
  int rc;
  do {
    rc = deflate(&stream, Z_FINISH);
    // The output holds the bound for the whole input, so a stop short of the end is a failure.
    if (rc == Z_STREAM_ERROR || (rc != Z_STREAM_END && stream.avail_out == 0)) {
      deflateEnd(&stream);
      return false;
    }
  } while (rc != Z_STREAM_END);
  // The buffer was sized for the worst case; this cuts it to the bytes produced.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return true;
}

WideText StoredReportsFolder() {
  WideText folder = GetUserDataFolder();
  if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
  return folder + TEXT("Ovrix\\CrashReports\\");
}

// "CrashReport1.json.gz" becomes "CrashReport1.json.meta", since just the last extension is
// replaced.
WideText ReportMetaPath(const WideText& reportPath) {
  size_t dot = reportPath.rfind(u'.');
  if (dot == WideText::npos) return reportPath + TEXT(".meta");
  return reportPath.substr(0, dot) + TEXT(".meta");
}

bool CacheCrashReport(CrashReportEvent& report) {
  EngineString text = report.ToJSONString();
  std::vector<uint8_t> compressed;
  if (!GzipCompress(text.c_str(), text.size(), compressed)) return false;
  // Two reports of the same millisecond get numbered names instead of replacing each other.
  WideText first = StoredReportsFolder() + TEXT("CrashReport") + Utf8ToWide(FormatUtcTimeText());
  std::string projectId(report.localprojectid.c_str(), report.localprojectid.size());
  for (int n = 0; n < kMaxNameSuffix; ++n) {
    // The first try has no suffix, then come "_1" to "_999". Only a name collision leads to
    // another try; any other failure ends the loop.
    WideText path = first + (n ? Utf8ToWide("_" + std::to_string(n)) : WideText()) + TEXT(".json.gz");
    bool existed = false;
    int result = StoreNew(compressed, path, projectId, &existed);
    if (!existed) return result == kReportOk;
  }
  return false;
}

int StoreReportWithMeta(const std::vector<uint8_t>& bytes, const WideText& reportPath, const std::string& projectId) {
  bool existed = false;
  // A taken name comes back as kReportCannotWrite, as the collision flag is not passed on.
  return StoreNew(bytes, reportPath, projectId, &existed);
}

int LoadReportWithMeta(StoredReport& report, const WideText& reportPath) {
  std::vector<uint8_t> bytes;
  // The report is read before its meta file, so when both are missing the result is
  // kReportDataMissing.
  if (!ReadWholeFile(reportPath, bytes) || bytes.empty()) return kReportDataMissing;
  uint8_t digest[16];
  Digest(bytes, digest);
  std::vector<uint8_t> meta;
  if (!ReadWholeFile(ReportMetaPath(reportPath), meta)) return kReportMetaMissing;
  uint32_t size = 0, version = 0;
  if (meta.size() < kReportMetaSize || meta.size() > 0x7FFFFFFF || memcmp(meta.data(), kMetaMagic, 4) != 0)
    return kReportMetaMalformed;
  memcpy(&size, meta.data() + 4, 4);
  memcpy(&version, meta.data() + 8, 4);
  if (size != meta.size()) return kReportMetaMalformed;
  // Only the low 16 bits count: 515 is too new, while 66050, which is 65536 + 514, passes, as do
  // lower versions.
  if ((version & 0xFFFF) > kReportMetaVersion) return kReportMetaTooNew;
  const char* id = (const char*)meta.data() + kMetaProjectOffset;
  size_t length = strnlen(id, kMetaProjectField);
  if (length == kMetaProjectField) return kReportMetaMalformed;  // no terminator inside the field
  if (length == 0) return kReportNoProjectId;
  if (memcmp(digest, meta.data() + kMetaDigestOffset, 16) != 0) return kReportCorrupt;
  // Reached only after every check, so a failed load leaves the caller's record unchanged.
  report.bytes = std::move(bytes);
  report.projectId.assign(id, length);
  return kReportOk;
}

// A missing folder gives an empty list. Meta files are not looked at here, so a listed report may
// still fail to load.
std::vector<WideText> ListStoredReports() {
  std::vector<WideText> out;
  WideText folder = StoredReportsFolder();
  WIN32_FIND_DATAW entry = {};
  HANDLE find = FindFirstFileW((folder + TEXT("*.json.gz")).c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(folder + entry.cFileName);
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return out;
}

int DeleteReportWithMeta(const WideText& reportPath) {
  WideText metaPath = ReportMetaPath(reportPath);
  // The report goes first: if it cannot be deleted, its meta file stays and the pair can still be
  // loaded.
  if (!DeleteFileW(reportPath.c_str())) return 2;
  return DeleteFileW(metaPath.c_str()) ? 0 : 1;
}
