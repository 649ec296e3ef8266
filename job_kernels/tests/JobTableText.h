// The committed job table read as text, so tests compare the library with the table rather than
// with the library's own compiled view of it.
#pragma once
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

struct JobRow {
  std::string hash, name, entry, statics;
  std::vector<std::string> binds;  // external short names, in binding order
};

inline std::vector<JobRow> ReadJobTable() {
  std::ifstream in(std::string(TEMBRIX_SOURCE_DIR) + "/job_kernels/frame/JobTable.inc");
  std::vector<JobRow> rows;
  std::string line;
  const std::regex row(R"re(^FLARE_JOB\("([0-9a-f]{32})", (\w+), (\w+), (\w+)((?:, \w+)*)\)$)re");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    JobRow r{m[1], m[2], m[3], m[4], {}};
    std::stringstream rest(m[5].str());
    std::string item;
    while (std::getline(rest, item, ','))
      if (!item.empty() && item != " ") r.binds.push_back(item.substr(item.find_first_not_of(' ')));
    rows.push_back(r);
  }
  return rows;
}

// Short names of the table, in the order of the player's function list.
inline const std::vector<std::string>& ExternalShortNames() {
  static const std::vector<std::string> names = {
      "Range", "ThreadCount", "Malloc", "Free", "MallocTracked", "FreeTracked", "MemCpyReplicate", "SharedMemory",
      "RuntimeLog", "HalfToFloat", "FloatToHalf", "GetPosition", "GetRotation", "GetLocalScale", "GetLocalToWorld",
      "SortedToUser", "SortedAccess", "LightProbes", "MatrixRotation", "OcclusionTest", "ClassifyImpl",
      "DeviceType", "Abort"};
  return names;
}

// Every export name the library must have, sorted.
inline std::vector<std::string> ExpectedExports(const std::vector<JobRow>& rows) {
  std::vector<std::string> names = {"flare.initialize"};
  for (const JobRow& r : rows) {
    names.push_back(r.hash);
    for (const char* v : {"_x64_sse2", "_avx2"}) {
      names.push_back("flare.initialize.externals." + r.hash + v);
      names.push_back("flare.initialize.statics." + r.hash + v);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}
