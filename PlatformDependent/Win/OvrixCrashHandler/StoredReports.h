// Stored crash reports: the report's JSON, gzip-compressed, in the per-user reports folder, beside
// a 65-byte meta file holding the project id and a digest that proves the report is whole and was
// written by the handler.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "WideText.h"

class CrashReportEvent;

// Result codes of storing, loading and uploading a report.
enum StoredReportResult : int {
  kReportOk = 0,
  kReportMetaMissing = 1,
  kReportDataMissing = 2,
  kReportMetaMalformed = 3,
  kReportCorrupt = 4,
  kReportMetaTooNew = 5,
  kReportCannotWrite = 6,
  kReportUploadFailed = 8,
  kReportNoProjectId = 10,
};

constexpr uint32_t kReportMetaSize = 65;
constexpr uint32_t kReportMetaVersion = 514;
constexpr size_t kReportProjectIdMax = 36;
// Appended, after zero padding to a multiple of 4, to the report bytes before the meta digest.
extern const uint8_t kReportIntegrityConstant[32];

struct StoredReport {
  std::vector<uint8_t> bytes;  // the gzip stream
  std::string projectId;
};

// Deflate with the gzip wrapper, level 6, memory level 8, default strategy, in one call.
bool GzipCompress(const void* bytes, size_t size, std::vector<uint8_t>& out);
// The stored reports folder, ending in a separator.
WideText StoredReportsFolder();
// The report path with its last extension replaced by ".meta" (appended when there is none).
WideText ReportMetaPath(const WideText& reportPath);
// Compresses and stores the report under a new file name; true only when the report and its meta
// file were both written whole.
bool CacheCrashReport(CrashReportEvent& report);
// 0, 2 or 6. The report file is created as a new file; on any failure nothing of the store is
// left on disk.
int StoreReportWithMeta(const std::vector<uint8_t>& bytes, const WideText& reportPath, const std::string& projectId);
// 0, 1, 2, 3, 4, 5 or 10; the record is filled only on 0.
int LoadReportWithMeta(StoredReport& report, const WideText& reportPath);
std::vector<WideText> ListStoredReports();
// 0 when both files were deleted, 1 when only the report was, 2 when the report was not.
int DeleteReportWithMeta(const WideText& reportPath);
