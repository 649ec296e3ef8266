/*
 * Picks one unused loopback port per process and, during static initialization, points the report
 * endpoint variable at it, overwriting any inherited value.
 */
#include "NoOutsideService.h"

#include <cstdlib>

#include "ReportUpload.h"
#include "wincompat/http_testing.h"

const std::string& NowhereUrl() {
  static const std::string* url =
      new std::string("http://127.0.0.1:" + std::to_string(wincompat::testing::UnusedLoopbackPort()));
  return *url;
}

void RestoreNowhereReportService() { setenv(kReportEndpointVariable, NowhereUrl().c_str(), 1); }

namespace {
[[maybe_unused]] const bool g_restored = (RestoreNowhereReportService(), true);
}
