// tembrix_replay: runs the deliverables' work in either build on files, so that the two builds'
// results can be compared (the Windows build runs under Wine).
//   tembrix_replay jobs-write FILE          runs every built job, writes inputs, ranges and results
//   tembrix_replay jobs-check FILE          runs the file's cases here and compares bit for bit
//   tembrix_replay audio SOURCE WAV         extracts the audio of SOURCE through TembrixMediaAudio
//   tembrix_replay audio-check SOURCE EXPECTED WAV [TOLERANCE [SHIFT]]
//                                           the same, then compares WAV with EXPECTED: samples
//                                           within TOLERANCE (default 0), the start moved by up to
//                                           SHIFT frames (default 0)
//   tembrix_replay exports-write FILE NAME...
//                                           loads each deliverable, lists its exports into FILE
//   tembrix_replay exports-check FILE NAME...
//                                           the same, and each list must equal FILE's
// Exit code 0 when everything worked and matched.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "AudioReplay.h"
#include "JobReplay.h"
#include "host/Library.h"

namespace {

// Loads each deliverable and lists its exports; with `compareWith`, the lists must equal those of
// that file (another build's "NAME: export..." lines), and with `writeTo` they are written there.
int ListExports(const std::vector<std::string>& names, const std::string& writeTo, const std::string& compareWith) {
  std::map<std::string, std::string> expected;
  if (!compareWith.empty()) {
    std::ifstream in(compareWith);
    for (std::string line; std::getline(in, line);)
      if (line.find(": ") != std::string::npos) expected[line.substr(0, line.find(": "))] = line.substr(line.find(": ") + 2);
  }
  std::ofstream out;
  if (!writeTo.empty()) out.open(writeTo);
  int failed = 0;
  for (const std::string& name : names) {
    std::string error;
    void* library = host::OpenLibrary(host::ProgramDirFile(name), &error);
    if (!library) {
      printf("FAIL %s\n", error.c_str());
      ++failed;
      continue;
    }
    std::string list;
    const std::vector<std::string> exports = host::ModuleExports(library);
    for (const std::string& e : exports) list += (list.empty() ? "" : " ") + e;
    printf("%s loads, %zu exports: %s\n", name.c_str(), exports.size(), list.c_str());
    if (exports.empty()) ++failed;
    if (out.is_open()) out << name << ": " << list << "\n";
    if (!compareWith.empty() && expected[name] != list) {
      printf("FAIL %s exports differ from %s: %s\n", name.c_str(), compareWith.c_str(), expected[name].c_str());
      ++failed;
    }
    host::CloseLibrary(library);
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  if (command == "jobs-write" && args.size() == 2) return replay::WriteJobCases(args[1]);
  if (command == "jobs-check" && args.size() == 2) return replay::CheckJobCases(args[1]);
  if (command == "audio" && args.size() == 3) return replay::ExtractAudio(args[1], args[2]) == 0 ? 0 : 1;
  if (command == "audio-check" && args.size() >= 4 && args.size() <= 6) {
    if (replay::ExtractAudio(args[1], args[3]) != 0) return 1;
    const int tolerance = args.size() > 4 ? atoi(args[4].c_str()) : 0;
    const int shift = args.size() > 5 ? atoi(args[5].c_str()) : 0;
    return replay::CompareWavFiles(args[2], args[3], tolerance, shift);
  }
  if ((command == "exports-write" || command == "exports-check") && args.size() >= 3) {
    const std::vector<std::string> names(args.begin() + 2, args.end());
    return command == "exports-write" ? ListExports(names, args[1], "") : ListExports(names, "", args[1]);
  }
  fprintf(stderr,
          "usage: tembrix_replay jobs-write|jobs-check FILE | audio SOURCE WAV | audio-check SOURCE EXPECTED WAV [TOLERANCE [SHIFT]] | "
          "exports-write|exports-check FILE NAME...\n");
  return 2;
}
