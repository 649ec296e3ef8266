/*
 * Starts a child process with the given standard handles and returns its process handle, which the
 * caller must close, or null on failure. Each argument is quoted so that the usual Windows parsing
 * splits the joined line back into the same list, and the line is then converted from UTF-8 to
 * UTF-16.
 */
#include "host/windows/StartProcess.h"

#include <cstdio>

namespace host {
namespace {

std::basic_string<WCHAR> Wide(const std::string& s) {
  std::basic_string<WCHAR> w(s.size() + 1, 0);
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), (int)w.size());
  w.resize(n > 0 ? n - 1 : 0);
  return w;
}

std::string Quote(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: two of them and a quote become five and the
    // quote, while two before a letter stay two.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  // These would otherwise escape the closing quote.
  out.append(slashes * 2, '\\');
  return out + "\"";
}

}  // namespace

HANDLE StartProcess(const std::string& program, const std::vector<std::string>& args, HANDLE in, HANDLE out,
                    HANDLE err, DWORD* pid) {
  std::string line = Quote(program);
  for (const auto& a : args) {
    line += ' ';
    line += Quote(a);
  }
  std::basic_string<WCHAR> wline = Wide(line), wprogram = Wide(program);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  fflush(stdout);
  // TRUE passes on inheritable handles, without which the child could not use the three above.
  // CreateProcessW may write to the command line, hence the mutable buffer.
  if (!CreateProcessW(wprogram.c_str(), wline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  if (pid) *pid = pi.dwProcessId;
  return pi.hProcess;
}

}  // namespace host
