// Upload of one stored crash report to the crash report service: one multipart/form-data POST.
#pragma once
#include <cstdint>
#include <vector>

#include "FoundationUse.h"
#include "StoredReports.h"

// Result codes beyond the stored-report ones.
constexpr int kReportNoEndpoint = 7;
constexpr int kReportTooLarge = 9;

// The origin of the crash report service, without a trailing separator. Upload mode takes a
// replacement from the environment variable named here (deployments and tests point it elsewhere).
extern EngineString ReportEndpointBaseUrl;
extern const char kReportEndpointVariable[];

extern const char kMultipartBoundary[];

// The form: "ver", "lan", then the report's bytes as the file part.
std::vector<uint8_t> BuildMultipartBody(const StoredReport& report);
// 0, 2, 7, 8, 9 or 10.
int UploadCrashReport(const StoredReport& report);
