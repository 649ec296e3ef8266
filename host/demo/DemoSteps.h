// The demo's steps: each drives one deliverable as the engine player would and prints what it did.
#pragma once
#include <string>
#include <vector>

namespace demo {

// What a step came to. Only a step that ran and got a wrong result counts as a problem.
enum class Outcome { Passed, Skipped, Failed };

Outcome RunFlareJobs();
Outcome RunAudioExtraction();
Outcome RunCrashHandler();
Outcome RunMusicXmlExport();
Outcome RunVideoPlayback();

enum class ProgramRun { Succeeded, Failed, NotFound };
// Runs a program found on PATH and waits for it.
ProgramRun RunProgram(std::vector<std::string> args);

// A folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  bool Made() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Prints the outcome's line for a step that could not run and returns Skipped.
Outcome Skip(const char* why);

}  // namespace demo
