/*
 * Checks that a command line is split into arguments by the Windows quoting rules and that a
 * process's own arguments survive the round trip. Split copies the returned array into strings
 * that compare by value. One test feeds it fixed lines; another feeds it what GetCommandLineW
 * builds, which needs SetProcessArguments to have installed a known argv first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows.h"

namespace wincompat::detail {
void SetProcessArguments(int argc, char** argv);
}

namespace {

std::vector<std::u16string> Split(const char16_t* line) {
  int n = -1;
  LPWSTR* argv = CommandLineToArgvW((LPCWSTR)line, &n);
  std::vector<std::u16string> out;
  if (!argv) return out;
  for (int i = 0; i < n; ++i) out.emplace_back((const char16_t*)argv[i]);
  // A null entry follows the last argument. It has to be looked at before LocalFree gives the
  // array back.
  EXPECT_EQ(argv[n], nullptr);
  LocalFree(argv);
  return out;
}

struct SplitCase {
  const char16_t* line;
  std::vector<std::u16string> args;
};

TEST(CommandLine, SplitsByTheWindowsRules) {
  // Backslashes pair up only before a quote: three and a quote give one backslash and a literal
  // quote, while two and a quote give one backslash and end the quoted part.
  const SplitCase cases[] = {
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"prog   a\t b  ", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\x.exe\" --attach", {u"C:\\Program Files\\x.exe", u"--attach"}},
      // The program name takes backslashes as they are, even before a quote.
      {u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},
      {u"prog \"a b\" c", {u"prog", u"a b", u"c"}},
      {u"prog a\\\\b", {u"prog", u"a\\\\b"}},
      {u"prog a\\\"b", {u"prog", u"a\"b"}},
      {u"prog a\\\\\\\"b", {u"prog", u"a\\\"b"}},
      {u"prog \"a\\\\\"", {u"prog", u"a\\"}},
      {u"prog \"a\"\"b\"", {u"prog", u"a\"b"}},
      {u"prog \"\" x", {u"prog", u"", u"x"}},
      {u"prog a\"b c\"d", {u"prog", u"ab cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.line), c.args);
}

TEST(CommandLine, NullCountIsRejected) {
  EXPECT_EQ(CommandLineToArgvW((LPCWSTR)u"a b", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// The process's own arguments come back unchanged through GetCommandLineW and the split.
TEST(CommandLine, GetCommandLineQuotesWhatTheSplitUndoes) {
  std::vector<std::string> args = {"/opt/my prog/handler", "a b",  "c\"d", "e\\", "", "f\\\\\"g",
                                   "--attach",             "x\ty", "é"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  wincompat::detail::SetProcessArguments((int)argv.size(), argv.data());
  std::vector<std::u16string> back = Split((const char16_t*)GetCommandLineW());
  ASSERT_EQ(back.size(), args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    int n = MultiByteToWideChar(CP_UTF8, 0, args[i].c_str(), -1, nullptr, 0);
    // The length -1 makes n count the terminating zero, so the empty argument gives n = 1 and an
    // empty string.
    std::u16string w((size_t)n - 1, 0);
    MultiByteToWideChar(CP_UTF8, 0, args[i].c_str(), -1, (LPWSTR)w.data(), n);
    EXPECT_EQ(back[i], w) << i;
  }
  EXPECT_NE(std::string(GetCommandLineA()).find("--attach"), std::string::npos);
}

}  // namespace
