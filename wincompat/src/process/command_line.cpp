// The process command line: GetCommandLineW built from the recorded arguments, and its splitting.
// Leaves out: changes of the command line after start-up (the text is built once).
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "windows.h"
#include "wincompat/layer.h"

namespace wincompat::detail {
const std::vector<std::string>& ProcessArguments();

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::u16string QuoteArgument(const std::u16string& a) {
  if (!a.empty() && a.find_first_of(u" \t\n\v\"") == std::u16string::npos) return a;
  std::u16string out = u"\"";
  size_t backslashes = 0;
  for (char16_t c : a) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, u'\\');
  out += u'"';
  return out;
}

// Splits by the Windows rules: the program name ends at the first blank unless it is quoted, with
// no backslash processing; later arguments follow the backslash-and-quote rules, where "" inside
// a quoted part gives one quote.
std::vector<std::u16string> SplitCommandLine(const char16_t* s) {
  std::vector<std::u16string> args;
  size_t i = 0;
  std::u16string first;
  if (s[0] == u'"') {
    i = 1;
    while (s[i] && s[i] != u'"') first += s[i++];
    if (s[i] == u'"') ++i;
  } else {
    while (s[i] && s[i] != u' ' && s[i] != u'\t') first += s[i++];
  }
  args.push_back(first);
  for (;;) {
    while (s[i] == u' ' || s[i] == u'\t') ++i;
    if (!s[i]) break;
    std::u16string a;
    bool quoted = false;
    while (s[i]) {
      if (!quoted && (s[i] == u' ' || s[i] == u'\t')) break;
      if (s[i] == u'\\') {
        size_t n = 0;
        while (s[i] == u'\\') {
          ++n;
          ++i;
        }
        if (s[i] == u'"') {
          a.append(n / 2, u'\\');
          if (n % 2) {
            a += u'"';
            ++i;
          }
        } else {
          a.append(n, u'\\');
        }
        continue;
      }
      if (s[i] == u'"') {
        if (quoted && s[i + 1] == u'"') {
          a += u'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      a += s[i++];
    }
    args.push_back(a);
  }
  return args;
}
}  // namespace wincompat::detail

namespace {
struct CommandLineText {
  std::u16string wide;
  std::string narrow;
};

CommandLineText& Text() {
  static CommandLineText* t = [] {
    auto* c = new CommandLineText;
    const auto& args = wincompat::detail::ProcessArguments();
    for (size_t i = 0; i < args.size(); ++i) {
      std::u16string a = wincompat::detail::Utf8ToUtf16(args[i]);
      if (i) c->wide += u' ';
      if (i == 0) {
        // The program name cannot carry quotes; blanks need the quoted form.
        std::u16string name;
        for (char16_t ch : a)
          if (ch != u'"') name += ch;
        c->wide += name.find_first_of(u" \t") == std::u16string::npos && !name.empty() ? name
                                                                                        : u"\"" + name + u"\"";
      } else {
        c->wide += wincompat::detail::QuoteArgument(a);
      }
    }
    c->narrow = wincompat::detail::Utf16ToUtf8(c->wide.c_str());
    return c;
  }();
  return *t;
}
}  // namespace

extern "C" {

LPWSTR WINAPI GetCommandLineW(void) { return (LPWSTR)Text().wide.c_str(); }
LPSTR WINAPI GetCommandLineA(void) { return (LPSTR)Text().narrow.c_str(); }

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
  WINC_FAULT_WIN32("CommandLineToArgvW", nullptr);
  if (!pNumArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> args;
  if (!lpCmdLine || !*lpCmdLine) {
    // An empty line gives the program's own path, as on Windows.
    WCHAR path[4096];
    DWORD n = GetModuleFileNameW(nullptr, path, 4096);
    args.emplace_back((const char16_t*)path, n < 4096 ? n : 0);
  } else {
    args = wincompat::detail::SplitCommandLine((const char16_t*)lpCmdLine);
  }
  // One block: the pointer array (with a closing null) followed by the texts.
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (const auto& a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
  LPWSTR* out = (LPWSTR*)LocalAlloc(LMEM_FIXED, bytes);
  if (!out) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  WCHAR* text = (WCHAR*)(out + args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) {
    out[i] = text;
    memcpy(text, args[i].data(), args[i].size() * sizeof(WCHAR));
    text[args[i].size()] = 0;
    text += args[i].size() + 1;
  }
  out[args.size()] = nullptr;
  *pNumArgs = (int)args.size();
  return out;
}

}  // extern "C"
