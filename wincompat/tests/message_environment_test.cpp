#include <gtest/gtest.h>

#include <csignal>
#include <cstdarg>
#include <string>

#include "windows.h"
#include "wincompat/testing.h"

namespace {

namespace wt = wincompat::testing;

std::u16string SystemMessage(DWORD id, DWORD extraFlags = 0) {
  LPWSTR buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | extraFlags,
                           nullptr, id, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPWSTR)&buffer, 0, nullptr);
  if (!n) return u"<none>";
  std::u16string s(buffer, n);
  EXPECT_EQ(LocalFree(buffer), nullptr);
  return s;
}

TEST(FormatMessage, SystemTexts) {
  const struct {
    DWORD id;
    const char16_t* text;
  } cases[] = {
      {ERROR_SUCCESS, u"The operation completed successfully.\r\n"},
      {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
      {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
      {ERROR_INVALID_HANDLE, u"The handle is invalid.\r\n"},
      {ERROR_SHARING_VIOLATION, u"The process cannot access the file because it is being used by another process.\r\n"},
      {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists.\r\n"},
      {ERROR_TIMEOUT, u"This operation returned because the timeout period expired.\r\n"},
      {(DWORD)E_ACCESSDENIED, u"Access is denied.\r\n"},  // Win32-facility HRESULTs use the Win32 text
      {(DWORD)E_FAIL, u"Unspecified error\r\n"},
      {(DWORD)RPC_E_CHANGED_MODE, u"Cannot change thread mode after it is set.\r\n"},
      // Inserts stay as written with FORMAT_MESSAGE_IGNORE_INSERTS.
      {ERROR_MR_MID_NOT_FOUND, u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
  };
  int64_t live = wt::LiveObjects("local");
  for (const auto& c : cases) EXPECT_EQ(SystemMessage(c.id), c.text) << c.id;
  EXPECT_EQ(wt::LiveObjects("local"), live);  // every buffer was freed

  EXPECT_EQ(SystemMessage(0x2A2A2A2A), u"<none>");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MR_MID_NOT_FOUND);
  // One line: ordinary line breaks of the text become spaces.
  EXPECT_EQ(SystemMessage(ERROR_FILE_NOT_FOUND, FORMAT_MESSAGE_MAX_WIDTH_MASK), u"The system cannot find the file specified. ");
}

TEST(FormatMessage, CallersBufferAndLanguages) {
  WCHAR buf[64];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED, 0, buf, 64, nullptr);
  EXPECT_EQ(n, 19u);
  EXPECT_EQ(std::u16string(buf), u"Access is denied.\r\n");
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED, 0, buf, 19, nullptr), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED, 0x409, buf, 64, nullptr), 19u);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED, 0x407, buf, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_LANG_NOT_FOUND);

  char narrow[64];
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_INVALID_PARAMETER, 0, narrow, 64, nullptr), 29u);
  EXPECT_STREQ(narrow, "The parameter is incorrect.\r\n");
}

std::u16string FromString(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  WCHAR buf[256] = {};
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING, format, 0, 0, buf, 256, &args);
  va_end(args);
  return n ? std::u16string(buf, n) : u"<failed>";
}

TEST(FormatMessage, InsertsFromString) {
  EXPECT_EQ(FromString(u"%1 has %2!d! items", u"list", 3), u"list has 3 items");
  EXPECT_EQ(FromString(u"%2 before %1", u"one", u"two"), u"two before one");
  EXPECT_EQ(FromString(u"code 0x%1!08lX!, %2!u!%%", 0xBEEFu, 4000000000u), u"code 0x0000BEEF, 4000000000%");
  EXPECT_EQ(FromString(u"[%1!-6s!][%2!5hs!]", u"ab", "cd"), u"[ab    ][   cd]");
  EXPECT_EQ(FromString(u"big %1!I64d!", (long long)-5000000000LL), u"big -5000000000");
  EXPECT_EQ(FromString(u"line%nnext%ttab%0 cut"), u"line\r\nnext\ttab");
  EXPECT_EQ(FromString(u"negative %1!d!", -7), u"negative -7");

  // An argument array instead of a va_list.
  DWORD_PTR array[] = {(DWORD_PTR)u"x", 12};
  WCHAR buf[64];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1=%2!d!", 0, 0, buf, 64, (va_list*)array), 4u);
  EXPECT_EQ(std::u16string(buf), u"x=12");
  // Ignoring inserts keeps them, formats and all.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, u"%1!d! and %2", 0, 0, buf, 64, nullptr), 12u);
  EXPECT_EQ(std::u16string(buf), u"%1!d! and %2");
  // Inserts without arguments fail instead of reading garbage.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"%1", 0, 0, buf, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FormatMessageW(0, u"x", 0, 0, buf, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Environment, GetSetDeleteAndSizes) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"TEMBRIX_TEST_VAR", u"h\u00E9llo"));
  WCHAR buf[16];
  EXPECT_EQ(GetEnvironmentVariableW(u"TEMBRIX_TEST_VAR", buf, 16), 5u);
  EXPECT_EQ(std::u16string(buf), u"h\u00E9llo");
  // Names match without regard to case, as on Windows.
  EXPECT_EQ(GetEnvironmentVariableW(u"tembrix_test_var", buf, 16), 5u);
  // Too small: the size needed including the terminator, buffer untouched.
  buf[0] = u'#';
  EXPECT_EQ(GetEnvironmentVariableW(u"TEMBRIX_TEST_VAR", buf, 5), 6u);
  EXPECT_EQ(buf[0], u'#');
  EXPECT_EQ(GetEnvironmentVariableW(u"TEMBRIX_TEST_VAR", nullptr, 0), 6u);
  char narrow[16];
  EXPECT_EQ(GetEnvironmentVariableA("TEMBRIX_TEST_VAR", narrow, 16), 6u);  // UTF-8 bytes
  EXPECT_STREQ(narrow, "h\xC3\xA9llo");

  ASSERT_TRUE(SetEnvironmentVariableW(u"Tembrix_Test_Var", u"again"));  // replaces, keeps one variable
  EXPECT_STREQ(getenv("TEMBRIX_TEST_VAR"), "again");
  ASSERT_TRUE(SetEnvironmentVariableW(u"TEMBRIX_TEST_VAR", nullptr));
  EXPECT_EQ(GetEnvironmentVariableW(u"TEMBRIX_TEST_VAR", buf, 16), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);
  EXPECT_TRUE(SetEnvironmentVariableW(u"TEMBRIX_TEST_VAR", nullptr));
  EXPECT_FALSE(SetEnvironmentVariableW(u"BAD=NAME", u"x"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

  ASSERT_TRUE(SetEnvironmentVariableA("TEMBRIX_EMPTY", ""));
  SetLastError(77);
  EXPECT_EQ(GetEnvironmentVariableW(u"TEMBRIX_EMPTY", buf, 16), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
}

TEST(Environment, ExpandStrings) {
  SetEnvironmentVariableW(u"TEMBRIX_ROOT", u"C:\\Ovrix");
  const struct {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"%TEMBRIX_ROOT%\\logs", u"C:\\Ovrix\\logs"},
      {u"%tembrix_root%", u"C:\\Ovrix"},
      {u"%TEMBRIX_UNSET_VAR%\\x", u"%TEMBRIX_UNSET_VAR%\\x"},
      {u"100% sure", u"100% sure"},
      {u"%%", u"%%"},
      {u"a%TEMBRIX_UNSET_VAR%TEMBRIX_ROOT%", u"a%TEMBRIX_UNSET_VAR" u"C:\\Ovrix"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    WCHAR buf[128];
    std::u16string expected(c.out);
    EXPECT_EQ(ExpandEnvironmentStringsW(c.in, buf, 128), expected.size() + 1) << std::string(c.in, c.in + std::char_traits<char16_t>::length(c.in));
    EXPECT_EQ(std::u16string(buf), expected);
  }
  WCHAR small[4] = {u'#'};
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%TEMBRIX_ROOT%", small, 4), 9u);
}

TEST(Debugging, OutputDebugStringGoesToStandardError) {
  wt::CaptureStderr();
  OutputDebugStringW(u"debug \u00E9\n");
  OutputDebugStringA("narrow\n");
  EXPECT_EQ(wt::TakeStderr(), "debug \xC3\xA9\nnarrow\n");
  EXPECT_FALSE(IsDebuggerPresent());
  // Without a debugger a breakpoint ends the process, as an unhandled breakpoint exception does.
  EXPECT_EXIT(DebugBreak(), ::testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
