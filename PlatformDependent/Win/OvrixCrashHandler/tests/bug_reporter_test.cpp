// The custom bug reporter's command line: the template's placeholders, and values that arrive as
// exactly the arguments they are, whatever they hold; the start of the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BugReporterCommand.h"
#include "wincompat/testing.h"

namespace {

std::string U8(const WideText& w) { return WideToUtf8(w); }
WideText W(const std::string& s) { return Utf8ToWide(s); }

std::vector<std::string> Split(const WideText& line) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(U8(WideText(args[i])));
  LocalFree(args);
  return out;
}

WideText Expand(const std::string& templateText, const CrashHandlerState& state,
                const std::vector<WideText>& attachments = {}) {
  return ExpandBugReporterCommandLine(templateText, state, attachments, EngineString("H4SH"),
                                      EngineString("report-7"));
}

}  // namespace

TEST(BugReporterCommand, PlaceholdersOfTheTemplate) {
  CrashHandlerState state;
  state.appName = "Demo";
  state.info = "1.2";
  state.vendor = "Marlow";
  state.metadata["build"] = "b77";
  state.metadata["self"] = "<meta:build> <appName>";
  struct Case {
    const char* templateText;
    std::vector<WideText> attachments;
    const char* line;
  } cases[] = {
      {"C:\\BR\\reporter.exe \"<appName>\" <version>", {}, "C:\\BR\\reporter.exe \"Demo\" 1.2"},
      {"r.exe <vendor> <crashReportHash> <clientReportID> [<crashReportPath>]", {}, "r.exe Marlow H4SH report-7 []"},
      {"r.exe --build=<meta:build> <meta:missing>|", {}, "r.exe --build=b77 |"},
      // A value is inserted as it is, never expanded again.
      {"r.exe \"<meta:self>\"", {}, "r.exe \"<meta:build> <appName>\""},
      {"r.exe <attachFile:-f \"<file>\"> end", {TEXT("A"), TEXT("B")}, "r.exe -f \"A\" -f \"B\" end"},
      {"r.exe <attachFile:-f \"<file>\"> end", {}, "r.exe  end"},
      {"r.exe <attachFile:<file>>", {TEXT("C:\\x.dmp")}, "r.exe C:\\x.dmp"},
      // The closing '>' is the template's own last one, not that of another placeholder.
      {"r.exe <attachFile:\"<file>\"> --app \"<appName>\"", {TEXT("A")}, "r.exe \"A\" --app \"Demo\""},
      {"r.exe <attachFile:no file mark>", {TEXT("A")}, "r.exe <attachFile:no file mark>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templateText);
    wincompat::testing::CaptureStdout();
    EXPECT_EQ(U8(Expand(c.templateText, state, c.attachments)), c.line);
    const std::string out = wincompat::testing::TakeStdout();
    EXPECT_EQ(out.find("Warning: couldn't find metadata 'missing'\n") != std::string::npos,
              std::string(c.templateText).find("<meta:missing>") != std::string::npos)
        << out;
  }
}

// Hostile values, in quoted and unquoted places, mid-argument and as attachments: each arrives as
// the one argument the template meant, with its text unchanged.
TEST(BugReporterCommand, HostileValuesArriveAsSingleArguments) {
  const std::string values[] = {"plain",
                                "two words",
                                "quote\"inside",
                                "\"",
                                "trailing\\",
                                "C:\\dir with blanks\\",
                                "x\" --no-delete \"y",
                                "\\\\server\\share\\\"",
                                "tab\there",
                                "back\\\\\"slashes"};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    CrashHandlerState state;
    state.appName = v;
    state.metadata["k"] = v;
    EXPECT_EQ(Split(Expand("r.exe \"<appName>\" next", state)), (std::vector<std::string>{"r.exe", v, "next"}));
    EXPECT_EQ(Split(Expand("r.exe <appName> next", state)), (std::vector<std::string>{"r.exe", v, "next"}));
    EXPECT_EQ(Split(Expand("r.exe --name=<meta:k> next", state)),
              (std::vector<std::string>{"r.exe", "--name=" + v, "next"}));
    EXPECT_EQ(Split(Expand("r.exe \"pre \\<meta:k>\" next", state)),
              (std::vector<std::string>{"r.exe", "pre \\" + v, "next"}));
    EXPECT_EQ(Split(Expand("r.exe <attachFile:-f \"<file>\"> next", state, {W(v), W(v + "2")})),
              (std::vector<std::string>{"r.exe", "-f", v, "-f", v + "2", "next"}));
  }
  // An empty value in an unquoted place leaves no argument; in quotes an empty one.
  CrashHandlerState state;
  state.vendor = "";
  EXPECT_EQ(Split(Expand("r.exe <vendor> \"<vendor>\" x", state)), (std::vector<std::string>{"r.exe", "", "x"}));
  // A program named by a value with blanks stays one program name.
  state.metadata["dir"] = "C:\\Program Files\\Reporter";
  EXPECT_EQ(Split(Expand("<meta:dir>\\r.exe a", state)),
            (std::vector<std::string>{"C:\\Program Files\\Reporter\\r.exe", "a"}));
  EXPECT_EQ(Split(Expand("<meta:dir>", state)), (std::vector<std::string>{"C:\\Program Files\\Reporter"}));
}

// Run only as the program that LaunchBugReporterStartsTheFirstToken starts: writes the
// arguments it was started with.
TEST(BugReporterRecorder, WritesItsArguments) {
  const char* out = getenv("TEMBRIX_BUG_REPORTER_RECORD");
  if (!out) GTEST_SKIP() << "runs only as a started bug reporter";
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(out, std::ios::binary) << args;
}

TEST(BugReporterCommand, LaunchStartsTheFirstTokenWithItsArguments) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string record = ::testing::TempDir() + "bug_reporter_args_" + std::to_string(getpid());
  setenv("TEMBRIX_BUG_REPORTER_RECORD", record.c_str(), 1);
  CrashHandlerState state;
  state.appName = "x\" --no-delete \"y";
  state.metadata["self"] = self;
  const WideText line =
      Expand("\"<meta:self>\" --gtest_filter=BugReporterRecorder.WritesItsArguments \"<appName>\" <attachFile:<file>>",
             state, {TEXT("C:\\dir with blanks\\crash.dmp")});
  ASSERT_EQ(LaunchBugReporter(line), 0u);
  std::string args;
  for (int i = 0; i < 1000 && args.empty(); ++i) {  // the started program is not waited for
    std::ifstream in(record, std::ios::binary);
    args.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (args.empty()) usleep(10000);
  }
  unsetenv("TEMBRIX_BUG_REPORTER_RECORD");
  std::filesystem::remove(record);
  EXPECT_EQ(args, self + std::string("\0", 1) + "--gtest_filter=BugReporterRecorder.WritesItsArguments" +
                      std::string("\0", 1) + "x\" --no-delete \"y" + std::string("\0", 1) +
                      "C:\\dir with blanks\\crash.dmp" + std::string("\0", 1));
  // An unquoted program path with blanks names only its first token, which is not started as
  // anything else.
  EXPECT_EQ(LaunchBugReporter(W(::testing::TempDir() + "no such dir/reporter arg")), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST(BugReporterCommand, OrreryReportIsTheReportsJson) {
  CrashReportEvent report;
  const std::string path = ::testing::TempDir() + "orrery_" + std::to_string(getpid()) + ".json";
  WriteOrreryCrashReport(path, nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
  WriteOrreryCrashReport(path, &report);
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const EngineString json = report.ToJSONString();
  EXPECT_EQ(text, std::string(json.c_str(), json.size()));
  std::filesystem::remove(path);
  wincompat::testing::CaptureStdout();
  const std::string folder = ::testing::TempDir();  // a folder cannot be written as a file
  WriteOrreryCrashReport(folder, &report);
  EXPECT_NE(wincompat::testing::TakeStdout().find("Could not write Orrery crash report to path: " + folder),
            std::string::npos);
}
