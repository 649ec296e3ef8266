#include "BugReporterCommand.h"

#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "HandlerFolders.h"

namespace {

const char kMetaPattern[] = "^<meta:(\\w+)>";
const char* const kNamedPlaceholders[] = {"<appName>",         "<vendor>",          "<version>",
                                          "<crashReportPath>", "<crashReportHash>", "<clientReportID>"};
const WCHAR kAttachOpen[] = TEXT("<attachFile:");
const WCHAR kFileMark[] = TEXT("<file>");
// Stands for a placeholder's value while the attachment placeholder is looked for, so that only
// the template's own text can open or close it.
const WCHAR kValueMark = 0xE000;

// One piece of the command: template text, or a value to be escaped where it lands.
struct Piece {
  bool value;
  WideText text;
};

bool IsBlank(WCHAR c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v'; }

// Where the end of `line` stands by the splitting rules: inside the program name (no backslash
// rules there), inside quotes, and how many backslashes end it.
struct Place {
  bool programName = true;
  bool quoted = false;
  bool tokenStart = true;
  size_t backslashes = 0;
};

Place PlaceAt(const WideText& line) {
  Place p;
  size_t i = 0;
  // The program name: quoted up to the next quote, or up to the first blank.
  if (!line.empty() && line[0] == '"') {
    p.quoted = true;
    p.tokenStart = false;
    for (i = 1; i < line.size() && line[i] != '"'; ++i) {
    }
    if (i == line.size()) return p;
    ++i;
  } else {
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) p.tokenStart = false;
    if (i == line.size()) return p;
  }
  p.programName = false;
  p.quoted = false;
  p.tokenStart = true;
  p.backslashes = 0;
  for (; i < line.size(); ++i) {
    const WCHAR c = line[i];
    if (!p.quoted && (c == ' ' || c == '\t')) {
      p.tokenStart = true;
      p.backslashes = 0;
      continue;
    }
    p.tokenStart = false;
    if (c == '\\') {
      ++p.backslashes;
      continue;
    }
    if (c == '"') {
      const bool escaped = p.backslashes % 2 == 1;
      p.backslashes = 0;
      if (escaped) continue;
      if (p.quoted && i + 1 < line.size() && line[i + 1] == '"') {
        ++i;  // "" inside quotes is one quote
        continue;
      }
      p.quoted = !p.quoted;
      continue;
    }
    p.backslashes = 0;
  }
  return p;
}

// Appends `value` so that it reads back as itself. `quoteFollows`: the template goes on with a
// quote (after any backslashes), so trailing backslashes must be doubled.
void AppendEscaped(WideText& line, const WideText& value, bool quoteFollows) {
  const Place at = PlaceAt(line);
  if (at.programName) {
    // A program name holds no quotes at all; blanks at its start need the quoted form.
    WideText name;
    for (WCHAR c : value)
      if (c != '"') name += c;
    bool blank = false;
    for (WCHAR c : name) blank = blank || IsBlank(c);
    // A quote can open only at the start of the name, and closes it: the rest of the name is
    // taken into the quotes by the caller (see `programQuoteOpen`).
    if (!at.quoted && line.empty() && blank) name = TEXT("\"") + name;
    line += name;
    return;
  }
  bool wrap = false;
  if (!at.quoted) {
    for (WCHAR c : value) wrap = wrap || IsBlank(c);
  }
  size_t run = at.backslashes;  // backslashes already at the end of the line
  if (wrap) {
    line.append(run, '\\');  // the line's own backslashes stay literal before the opening quote
    line += '"';
    run = 0;
  }
  for (WCHAR c : value) {
    if (c == '\\') {
      line += c;
      ++run;
    } else if (c == '"') {
      line.append(run + 1, '\\');  // 2n + 1 backslashes in all: n of them and a literal quote
      line += c;
      run = 0;
    } else {
      line += c;
      run = 0;
    }
  }
  if (wrap) {
    line.append(run, '\\');
    line += '"';
  } else if (quoteFollows) {
    line.append(run, '\\');
  }
}

bool StartsWithQuote(const std::vector<Piece>& pieces, size_t next) {
  if (next >= pieces.size() || pieces[next].value) return false;
  const WideText& t = pieces[next].text;
  size_t i = 0;
  while (i < t.size() && t[i] == '\\') ++i;
  return i < t.size() && t[i] == '"';
}

void AppendLiteral(std::vector<Piece>& pieces, const WideText& text) {
  if (text.empty()) return;
  if (!pieces.empty() && !pieces.back().value) pieces.back().text += text;
  else pieces.push_back(Piece{false, text});
}

// The template cut into its text and its values, in one pass from the left.
std::vector<Piece> Cut(const std::string& templateText, const CrashHandlerState& state, const EngineString& crashHash,
                       const EngineString& clientReportId) {
  const std::string named[] = {state.appName,
                               state.vendor,
                               state.info,
                               state.crashReportPath,
                               std::string(crashHash.c_str(), crashHash.size()),
                               std::string(clientReportId.c_str(), clientReportId.size())};
  static const std::regex meta(kMetaPattern, std::regex::ECMAScript);
  std::vector<Piece> pieces;
  std::vector<std::string> warned;
  std::string literal;
  auto flush = [&] {
    AppendLiteral(pieces, Utf8ToWide(literal));
    literal.clear();
  };
  size_t i = 0;
  while (i < templateText.size()) {
    if (templateText[i] == '<') {
      std::smatch m;
      const std::string rest = templateText.substr(i);
      if (std::regex_search(rest, m, meta)) {
        const std::string key = m[1].str();
        auto found = state.metadata.find(key);
        if (found == state.metadata.end() &&
            std::find(warned.begin(), warned.end(), key) == warned.end()) {
          LogPrintf("Warning: couldn't find metadata '%s'\n", key.c_str());
          warned.push_back(key);
        }
        flush();
        pieces.push_back(Piece{true, Utf8ToWide(found == state.metadata.end() ? std::string() : found->second)});
        i += (size_t)m.length(0);
        continue;
      }
      bool matched = false;
      for (size_t k = 0; k < sizeof kNamedPlaceholders / sizeof kNamedPlaceholders[0] && !matched; ++k) {
        const size_t n = strlen(kNamedPlaceholders[k]);
        if (templateText.compare(i, n, kNamedPlaceholders[k]) == 0) {
          flush();
          pieces.push_back(Piece{true, Utf8ToWide(named[k])});
          i += n;
          matched = true;
        }
      }
      if (matched) continue;
    }
    literal += templateText[i++];
  }
  flush();
  return pieces;
}

// The attachment placeholder: its first opening in the template's own text, closed by the last
// '>' of that line with a "<file>" before it (the greedy match); every copy of the matched text is
// replaced by one copy of its inner text per attachment, "<file>" standing for the path.
std::vector<Piece> ExpandAttachments(const std::vector<Piece>& pieces, const std::vector<WideText>& attachments) {
  WideText masked;
  std::vector<size_t> owner;  // the piece of each unit of `masked`
  for (size_t p = 0; p < pieces.size(); ++p) {
    if (pieces[p].value) {
      masked += kValueMark;
      owner.push_back(p);
    } else {
      masked += pieces[p].text;
      owner.insert(owner.end(), pieces[p].text.size(), p);
    }
  }
  const WideText open = kAttachOpen, file = kFileMark;
  size_t start = 0, innerStart = 0, close = WideText::npos;
  for (size_t at = masked.find(open); at != WideText::npos; at = masked.find(open, at + 1)) {
    const size_t lineEnd = masked.find_first_of(TEXT("\r\n"), at);
    const size_t limit = lineEnd == WideText::npos ? masked.size() : lineEnd;
    const size_t firstFile = masked.find(file, at + open.size());
    if (firstFile == WideText::npos || firstFile + file.size() > limit) continue;
    const size_t last = masked.rfind('>', limit - 1);
    if (last == WideText::npos || last < firstFile + file.size()) continue;
    start = at;
    innerStart = at + open.size();
    close = last;
    break;
  }
  if (close == WideText::npos) return pieces;
  const WideText matched = masked.substr(start, close + 1 - start);
  const WideText inner = masked.substr(innerStart, close - innerStart);

  // Units of `masked` back into pieces: template text as it is, value marks as their values.
  auto emitRange = [&](std::vector<Piece>& out, size_t from, size_t to) {
    for (size_t u = from; u < to; ++u) {
      if (masked[u] == kValueMark && pieces[owner[u]].value) out.push_back(pieces[owner[u]]);
      else AppendLiteral(out, WideText(1, masked[u]));
    }
  };
  std::vector<Piece> out;
  size_t cursor = 0;
  for (size_t at = masked.find(matched); at != WideText::npos; at = masked.find(matched, at + matched.size())) {
    emitRange(out, cursor, at);
    for (size_t a = 0; a < attachments.size(); ++a) {
      if (a) AppendLiteral(out, TEXT(" "));
      size_t from = 0;
      for (size_t f = inner.find(file); f != WideText::npos; f = inner.find(file, from)) {
        emitRange(out, innerStart + from, innerStart + f);
        out.push_back(Piece{true, attachments[a]});
        from = f + file.size();
      }
      emitRange(out, innerStart + from, innerStart + inner.size());
    }
    cursor = at + matched.size();
  }
  emitRange(out, cursor, masked.size());
  return out;
}

class Launcher : public BugReporterLauncher {
 public:
  bool ExpandBugReporterCommandLine(const std::string& templateText, CrashHandlerState& state,
                                    const std::vector<WideText>& attachments, const EngineString& crashHash,
                                    const EngineString& reportId, WideText& commandLine) override {
    commandLine = ::ExpandBugReporterCommandLine(templateText, state, attachments, crashHash, reportId);
    return true;
  }
  void WriteOrreryCrashReport(const std::string& path, CrashReportEvent* report) override {
    ::WriteOrreryCrashReport(path, report);
  }
};

}  // namespace

WideText ExpandBugReporterCommandLine(const std::string& templateText, const CrashHandlerState& state,
                                      const std::vector<WideText>& attachments, const EngineString& crashHash,
                                      const EngineString& clientReportId) {
  const std::vector<Piece> pieces = ExpandAttachments(Cut(templateText, state, crashHash, clientReportId), attachments);
  WideText line;
  // Set while a quote opened for a program name with blanks waits for the end of that name.
  bool programQuoteOpen = false;
  for (size_t p = 0; p < pieces.size(); ++p) {
    if (pieces[p].value) {
      AppendEscaped(line, pieces[p].text, StartsWithQuote(pieces, p + 1));
      if (line.size() && line[0] == '"' && p == 0) programQuoteOpen = line.find('"', 1) == WideText::npos;
      continue;
    }
    WideText text = pieces[p].text;
    if (programQuoteOpen) {
      const size_t end = text.find_first_of(TEXT(" \t"));
      WideText name = text.substr(0, end);
      name.erase(std::remove(name.begin(), name.end(), (WCHAR)'"'), name.end());
      text = name + TEXT("\"") + (end == WideText::npos ? WideText() : text.substr(end));
      programQuoteOpen = false;
    }
    line += text;
  }
  if (programQuoteOpen) line += '"';
  return line;
}

DWORD LaunchBugReporter(const WideText& commandLine) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(commandLine.c_str(), &count);
  if (!args) return GetLastError();
  const WideText program = count > 0 ? WideText(args[0]) : WideText();
  LocalFree(args);
  if (program.empty()) return ERROR_FILE_NOT_FOUND;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION info = {};
  std::vector<WCHAR> line(commandLine.begin(), commandLine.end());
  line.push_back(0);
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return GetLastError();
  // Not waited for: the handles are let go at once.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 0;
}

void WriteOrreryCrashReport(const std::string& path, CrashReportEvent* report) {
  if (!report) return;
  const EngineString text = report->ToJSONString();
  if (!WriteWholeFile(Utf8ToWide(path), text.c_str(), text.size()))
    LogPrintf("Could not write Orrery crash report to path: %s\n", path.c_str());
}

BugReporterLauncher& BuiltBugReporter() {
  static Launcher* launcher = new Launcher;
  return *launcher;
}
