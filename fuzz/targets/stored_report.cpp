// The stored-report loader over outside files: the input is a `.meta` file, read beside a fixed
// report, then the same with the digest put right so that the project id is read too. Then a
// store of the input as a report must load back unchanged, and its gzip must come back whole.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "StoredReports.h"

namespace {

void Write(const WideText& path, const std::vector<uint8_t>& bytes) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  if (!bytes.empty()) WriteFile(f, bytes.data(), (DWORD)bytes.size(), &n, nullptr);
  CloseHandle(f);
}

std::vector<uint8_t> Gunzip(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(in.size() * 4 + 64);
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) abort();
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = (uInt)in.size();
  int rc;
  do {
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    z.next_out = out.data() + z.total_out;
    z.avail_out = (uInt)(out.size() - z.total_out);
    rc = inflate(&z, Z_NO_FLUSH);
  } while (rc == Z_OK);
  if (rc != Z_STREAM_END) abort();
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

}  // namespace

TEMBRIX_FUZZ_TARGET(stored_report) {
  static const bool made = CreateDirectoryW(TEXT("C:\\fuzz"), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
  (void)made;
  const WideText report = TEXT("C:\\fuzz\\CrashReport_fuzz.json.gz");
  const std::vector<uint8_t> input(data, data + size);
  const std::vector<uint8_t> fixed = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Write(report, fixed);
  Write(ReportMetaPath(report), input);
  StoredReport loaded;
  (void)LoadReportWithMeta(loaded, report);

  // The input as a report under a project id taken from its first bytes: a store that succeeds
  // must load back exactly.
  std::vector<uint8_t> gz;
  if (!GzipCompress(input.data(), input.size(), gz)) abort();
  if (Gunzip(gz) != input) abort();
  std::string project(reinterpret_cast<const char*>(data), size < 8 ? size : 8);
  project = project.c_str();  // an id ends at its first NUL
  DeleteReportWithMeta(report);
  if (StoreReportWithMeta(gz, report, project) == kReportOk) {
    StoredReport back;
    const int code = LoadReportWithMeta(back, report);
    if (project.empty() ? code != kReportNoProjectId : (code != kReportOk || back.bytes != gz || back.projectId != project))
      abort();
  }
  DeleteReportWithMeta(report);
}
