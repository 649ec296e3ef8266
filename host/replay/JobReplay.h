// FlareJobs replay: every built job run on the same inputs and ranges in two builds, results
// compared bit for bit. The Linux build writes a case file (inputs, ranges and each variant's
// results); the Windows build reads it, runs the same records through its own code and the DLL,
// and reports every difference.
#pragma once
#include <string>

namespace replay {

// Both return a process exit code (0 = everything matched) and print what they did.
int WriteJobCases(const std::string& path);
int CheckJobCases(const std::string& path);

}  // namespace replay
