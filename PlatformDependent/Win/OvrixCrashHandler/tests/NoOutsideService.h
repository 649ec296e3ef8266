// No test of this program reaches the built-in report service: from the start, every upload-mode
// run in it, and every handler it starts, sends reports to a loopback port where nothing listens,
// unless a test names its own server (and puts this address back after).
#pragma once
#include <string>

const std::string& NowhereUrl();
void RestoreNowhereReportService();
