// Process entry of the Linux build for programs written with wWinMain: builds the wide command
// line from argv (each argument quoted as CommandLineToArgvW expects) and calls wWinMain.
#include <windows.h>

#include <string>

#include "wincompat/layer.h"

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

namespace wincompat::detail {
void SetProcessArguments(int argc, char** argv);
}

int main(int argc, char** argv) {
  wincompat::detail::SetProcessArguments(argc, argv);
  // lpCmdLine holds the arguments after the program name, as on Windows.
  std::u16string rest;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) rest += u' ';
    std::u16string a = wincompat::detail::Utf8ToUtf16(argv[i]);
    bool quote = a.empty() || a.find_first_of(u" \t\"") != std::u16string::npos;
    if (!quote) {
      rest += a;
      continue;
    }
    rest += u'"';
    size_t backslashes = 0;
    for (char16_t c : a) {
      if (c == u'\\') {
        ++backslashes;
      } else if (c == u'"') {
        // The n backslashes already written become 2n, and one more escapes the quote.
        rest.append(backslashes + 1, u'\\');
        rest += c;
        backslashes = 0;
        continue;
      } else {
        backslashes = 0;
      }
      rest += c;
    }
    rest.append(backslashes, u'\\');  // doubled before the closing quote
    rest += u'"';
  }
  return wWinMain(GetModuleHandleW(nullptr), nullptr, (LPWSTR)rest.c_str(), 1);
}
