// tembrix_replay: runs the deliverables' work in either build on files, so that the two builds'
// results can be compared (the Windows build runs under Wine).
//   tembrix_replay jobs-write FILE          runs every built job, writes inputs, ranges and results
//   tembrix_replay jobs-check FILE          runs the file's cases here and compares bit for bit
//   tembrix_replay audio SOURCE WAV         extracts the audio of SOURCE through TembrixMediaAudio
//   tembrix_replay audio-check SOURCE EXPECTED WAV [TOLERANCE [SHIFT]]
//                                           the same, then compares WAV with EXPECTED: samples
//                                           within TOLERANCE (default 0), the start moved by up to
//                                           SHIFT frames (default 0)
//   tembrix_replay exports NAME...          loads each deliverable and lists its exports
// Exit code 0 when everything worked and matched.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "AudioReplay.h"
#include "JobReplay.h"
#include "host/Library.h"

namespace {

int ListExports(const std::vector<std::string>& names) {
  int failed = 0;
  for (const std::string& name : names) {
    std::string error;
    void* library = host::OpenLibrary(host::ProgramDirFile(name), &error);
    if (!library) {
      printf("FAIL %s\n", error.c_str());
      ++failed;
      continue;
    }
    const std::vector<std::string> exports = host::ModuleExports(library);
    printf("%s loads, %zu exports:", name.c_str(), exports.size());
    for (const std::string& e : exports) printf(" %s", e.c_str());
    printf("\n");
    if (exports.empty()) ++failed;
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
  if (command == "exports" && args.size() >= 2) return ListExports({args.begin() + 1, args.end()});
  fprintf(stderr,
          "usage: tembrix_replay jobs-write|jobs-check FILE | audio SOURCE WAV | audio-check SOURCE EXPECTED WAV [TOLERANCE [SHIFT]] | "
          "exports NAME...\n");
  return 2;
}
