// The README's demo program, run as the README runs it: it ends with code 0 and each step shows
// its real result (in CI every step can run: ffmpeg, chromium and the npm renderer are installed).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/PluginHost.h"

namespace {

TEST(Demo, RunsEveryStepAndEndsWithCodeZero) {
  const std::string command = host::DeliverableDir() + "/tembrix_demo 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;

  const bool ci = getenv("CI") && std::string(getenv("CI")) == "true";
  const char* always[] = {
      "-> matches std::exp\n",
      "player exit 3, handler exit 0\n",
      "      OvrixCrashHandler: Crash handling completed successfully\n",
      "code 0xC0000005 at 0x",
      "      crash.dmp (",
      "    the service received POST /api/v2/projects/tembrix-demo/reports HTTP/1.1 (",
      "    the service received POST /v1/events HTTP/1.1 (",
      "      native crash: ",
      "    stored reports and pending events left: 0\n",
      "demo: all deliverables loaded, every step that could run passed\n",
  };
  for (const char* text : always) EXPECT_NE(output.find(text), std::string::npos) << text << "\n---\n" << output;
  // Where a tool is missing the step says so; in CI nothing may be skipped.
  const char* whenInstalled[] = {
      "TXExtractAudioToWav(1 s tone, 44100 Hz mono FLAC) -> 0: 44100 Hz, 2 channels, 16-bit, 176444 bytes",
      "TXExtractAudioToWav(missing source) -> 1: TXGetLastError \"",
      "; state 1; result ",
      "    played: 3 frames written as PNG\n",
  };
  const bool skipped = output.find("    skipped: ") != std::string::npos;
  if (ci) {
    EXPECT_FALSE(skipped) << output;
  }
  if (!skipped) {
    for (const char* text : whenInstalled) EXPECT_NE(output.find(text), std::string::npos) << text << "\n---\n" << output;
  }
}

}  // namespace
