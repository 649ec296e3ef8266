/*
 * Sends one stored report to the crash service as a multipart form. UploadCrashReport checks its
 * inputs, builds the URL and the whole body in memory, and returns the result code of the POST;
 * failed checks return their own code before anything is sent.
 */
#include "ReportUpload.h"

#include "HttpTransport.h"
#include "Runtime/Utilities/Word.h"

EngineString ReportEndpointBaseUrl("https://crashes.ovrix.invalid");
const char kReportEndpointVariable[] = "OVRIX_CRASH_HANDLER_REPORT_URL";
// Used in both the body and the Content-Type header; the two must agree or the server cannot split
// the parts.
const char kMultipartBoundary[] = "----------V2ymHFg03ehbqgZCaKO6jy";

namespace {

constexpr size_t kBodyLimit = 0x7FFFFFFF;
constexpr size_t kBodyReserve = 2048;

}  // namespace

std::vector<uint8_t> BuildMultipartBody(const StoredReport& report) {
  std::vector<uint8_t> body;
  body.reserve(report.bytes.size() + kBodyReserve);
  static const char* const kFields[][2] = {{"ver", "1.0"}, {"lan", "en"}};
  for (const auto& field : kFields)
    AppendFormat(body, "--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n", kMultipartBoundary,
                 field[0], field[1]);
  AppendFormat(body,
               "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.crashreportevent.gz\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\n",
               kMultipartBoundary);
  body.insert(body.end(), report.bytes.begin(), report.bytes.end());
  // The leading line break belongs to the delimiter and not to the file's bytes; the trailing "--"
  // marks the end of the form.
  AppendFormat(body, "\r\n--%s--\r\n", kMultipartBoundary);
  return body;
}

int UploadCrashReport(const StoredReport& report) {
  if (report.bytes.empty()) return kReportDataMissing;
  if (ReportEndpointBaseUrl.empty()) return kReportNoEndpoint;
  if (report.projectId.empty()) return kReportNoProjectId;
  // The id comes from a file on disk: encoded, it stays one path segment of the service's path.
  const std::string url = std::string(ReportEndpointBaseUrl.c_str(), ReportEndpointBaseUrl.size()) +
                          "/api/v2/projects/" + PercentEncodePathSegment(report.projectId) + "/reports";
  const std::vector<uint8_t> body = BuildMultipartBody(report);
  // Checked on the finished body, because the form text adds to the report's size.
  if (body.size() > kBodyLimit) return kReportTooLarge;
  const std::string headers = std::string("Content-Type: multipart/form-data; boundary=") + kMultipartBoundary +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  const UploadResult result = HttpPost(CrackUrl(url.c_str()), headers, body.data(), body.size());
  return result.resultCode;
}
