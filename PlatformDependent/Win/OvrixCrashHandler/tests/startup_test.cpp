/*
 * Checks how the handler starts: how options are taken out of the argument vector, what the usage
 * line says, and which exit code and console text each start mode gives. The tests of whole runs
 * go through RunMain, which plants the process arguments, captures stdout and then calls
 * CrashHandlerMain. The death tests at the end cover the two handlers that end the process.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "CrashHandler.h"
#include "wincompat/testing.h"

namespace wincompat::detail {
// Declared by hand for RunMain, so the parameter types must match the definition or the link
// fails.
void SetProcessArguments(int argc, char** argv);
}

namespace {

// A wide argument vector the way CommandLineToArgvW gives it.
struct Arguments {
  // texts owns the characters and pointers refers into them, so a copied Arguments would still
  // point into the original.
  std::vector<std::basic_string<WCHAR>> texts;
  std::vector<LPWSTR> pointers;
  explicit Arguments(const std::vector<const char*>& args) {
    for (const char* a : args) {
      std::basic_string<WCHAR> w;
      for (const char* p = a; *p; ++p) w += (WCHAR)*p;
      texts.push_back(w);
    }
    // Taken only after the last push_back: a growing vector moves its strings, and a short string
    // keeps its characters inside the object, so earlier pointers would dangle.
    for (auto& t : texts) pointers.push_back(t.data());
  }
  // RemoveOption closes the gaps in the pointer array and returns the new count; entries from that
  // count on are not looked at.
  std::vector<std::string> Narrow(int count) const {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      std::string s;
      for (const WCHAR* p = pointers[i]; *p; ++p) s += (char)*p;
      out.push_back(s);
    }
    return out;
  }
};

TEST(Startup, OptionRemoval) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> left;
  };
  // Case is ignored but the whole argument has to match, so "--attachx" and "--attach " with its
  // trailing space stay. Repeated options all go: six arguments with three of them options leave
  // three.
  const Case cases[] = {
      {{"--attach"}, {"--attach"}},  // the program path is never an option
      {{"prog", "--attach", "1", "2"}, {"prog", "1", "2"}},
      {{"prog", "1", "--ATTACH", "2"}, {"prog", "1", "2"}},
      {{"prog", "x--attach", "--attachx", "--attach "}, {"prog", "x--attach", "--attachx", "--attach "}},
      {{"prog", "--attach", "a", "--Attach", "b", "--attach"}, {"prog", "a", "b"}},
      {{"prog"}, {"prog"}},
  };
  for (const auto& c : cases) {
    Arguments a(c.args);
    int count = RemoveOption((int)a.pointers.size(), a.pointers.data(), TEXT("--attach"));
    EXPECT_EQ(a.Narrow(count), c.left);
  }
}

TEST(Startup, UsageLine) {
  wincompat::testing::CaptureStdout();
  EXPECT_EQ(PrintUsage(TEXT("C:\\h\\OvrixCrashHandler64.exe")), -900);
  EXPECT_EQ(wincompat::testing::TakeStdout(),
            "Usage: C:\\h\\OvrixCrashHandler64.exe <process ID> <shared region address>\n");
}

// args is taken by value because argv needs writable pointers; the copy keeps them valid until
// CrashHandlerMain has returned.
int RunMain(std::vector<std::string> args, std::string* out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  wincompat::detail::SetProcessArguments((int)argv.size(), argv.data());
  wincompat::testing::CaptureStdout();
  int code = CrashHandlerMain();
  *out = wincompat::testing::TakeStdout();
  return code;
}

TEST(Startup, WithoutAttachRunsUploadMode) {
  std::string out;
  EXPECT_EQ(RunMain({"/bin/OvrixCrashHandler64", "--console", "kvtUrl=x"}, &out), 0);
  EXPECT_NE(out.find("Found 0 potential reports:\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 6), "Done.\n") << out;
}

TEST(Startup, ComFailureEndsWithOne) {
  // The failure line must be the entire output, so nothing else may print before or after COM
  // initialization fails.
  wincompat::testing::FailCall("CoInitializeEx", 1, 0x80004005u);
  std::string out;
  EXPECT_EQ(RunMain({"/bin/OvrixCrashHandler64", "--attach", "1", "2"}, &out), 1);
  EXPECT_EQ(out, "CoInitializeEx failed with code 0x80004005\n");
}

TEST(Startup, AnAttachErrorStartsNoUploadCopy) {
  std::string out;
  // With --attach removed, three arguments follow the program path where the usage line asks for
  // two.
  EXPECT_EQ(RunMain({"/bin/OvrixCrashHandler64", "--attach", "1", "2", "3"}, &out), -900);
  EXPECT_NE(out.find("Usage: /bin/OvrixCrashHandler64 <process ID> <shared region address>\n"), std::string::npos);
  EXPECT_NE(out.find("OvrixCrashHandler: Crash handling completed with error code -900\n"), std::string::npos);
  EXPECT_EQ(out.find("Crash handling completed successfully"), std::string::npos) << out;
}

}  // namespace

namespace {

// Both end the handler's own process at once with their codes (the low byte arrives here).
TEST(StartupDeathTest, FailureHandlersEndTheProcess) {
  // The statement runs in a child process, so the signal handler is not left installed in the test
  // program. The expected code is 0x05; a handler that merely returned would let abort end the
  // child by signal instead.
  EXPECT_EXIT(
      {
        signal(SIGABRT, &OnAbortSignal);
        abort();
      },
      ::testing::ExitedWithCode(0x80004005u & 0xFF), "");
  EXPECT_EXIT(OnInvalidParameter(nullptr, nullptr, nullptr, 0, 0), ::testing::ExitedWithCode(0x80070057u & 0xFF),
              "");
}

}  // namespace
