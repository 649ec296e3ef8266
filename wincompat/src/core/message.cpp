// FormatMessage over a table of the system's English message texts (the Win32 errors and
// HRESULTs the product meets; HRESULTs of the Win32 facility use their Win32 text), with inserts.
// Leaves out: message tables of modules (FROM_HMODULE finds none and falls back to the system
// table when FROM_SYSTEM is given too), languages other than neutral and English, line wrapping
// at widths 1-254 (treated as FORMAT_MESSAGE_MAX_WIDTH_MASK), '*' widths in insert formats, and
// the 64 KB output limit.
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "windows.h"
#include "wincompat/layer.h"

namespace {

struct Text {
  DWORD id;
  const char* text;
};

// Windows' own wording; every text ends in "\r\n" as the system's do.
const Text kSystemTexts[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {15, "The system cannot find the drive specified.\r\n"},
    {16, "The directory cannot be removed.\r\n"},
    {17, "The system cannot move the file to a different disk drive.\r\n"},
    {18, "There are no more files.\r\n"},
    {19, "The media is write protected.\r\n"},
    {21, "The device is not ready.\r\n"},
    {24, "The program issued a command but the command length is incorrect.\r\n"},
    {29, "The system cannot write to the specified device.\r\n"},
    {30, "The system cannot read from the specified device.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33, "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {39, "The disk is full.\r\n"},
    {50, "The request is not supported.\r\n"},
    {53, "The network path was not found.\r\n"},
    {65, "Network access is denied.\r\n"},
    {67, "The network name cannot be found.\r\n"},
    {80, "The file exists.\r\n"},
    {82, "The directory or file cannot be created.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {110, "The system cannot open the device or file specified.\r\n"},
    {111, "The file name is too long.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {120, "This function is not supported on this system.\r\n"},
    {121, "The semaphore timeout period has expired.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {128, "There are no child processes to wait for.\r\n"},
    {131, "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {132, "The file pointer cannot be set on the specified device or file.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {148, "The path specified cannot be used at this time.\r\n"},
    {160, "One or more arguments are not correct.\r\n"},
    {161, "The specified path is invalid.\r\n"},
    {170, "The requested resource is in use.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {203, "The system could not find the environment option that was entered.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {232, "The pipe is being closed.\r\n"},
    {233, "No process is on the other end of the pipe.\r\n"},
    {234, "More data is available.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed.\r\n"},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {487, "Attempt to access invalid address.\r\n"},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {996, "Overlapped I/O event is not in a signaled state.\r\n"},
    {997, "Overlapped I/O operation is in progress.\r\n"},
    {998, "Invalid access to memory location.\r\n"},
    {1004, "Invalid flags.\r\n"},
    {1005,
     "The volume does not contain a recognized file system.\r\nPlease make sure that all required file system "
     "drivers are loaded and that the volume is not corrupted.\r\n"},
    {1011, "The configuration registry key could not be opened.\r\n"},
    {1012, "The configuration registry key could not be read.\r\n"},
    {1013, "The configuration registry key could not be written.\r\n"},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1114, "A dynamic link library (DLL) initialization routine failed.\r\n"},
    {1168, "Element not found.\r\n"},
    {1223, "The operation was canceled by the user.\r\n"},
    {1392, "The file or directory is corrupted and unreadable.\r\n"},
    {1393, "The disk structure is corrupted and unreadable.\r\n"},
    {1400, "Invalid window handle.\r\n"},
    {1410, "Class already exists.\r\n"},
    {1411, "Class does not exist.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1813, "The specified resource type cannot be found in the image file.\r\n"},
    {1815, "The specified resource language ID cannot be found in the image file.\r\n"},
    {5023, "The group or resource is not in the correct state to perform the requested operation.\r\n"},
    // HRESULTs outside the Win32 facility.
    {0x8000FFFF, "Catastrophic failure\r\n"},
    {0x80004001, "Not implemented\r\n"},
    {0x80004002, "No such interface supported\r\n"},
    {0x80004003, "Invalid pointer\r\n"},
    {0x80004004, "Operation aborted\r\n"},
    {0x80004005, "Unspecified error\r\n"},
    {0x8000000A, "The data necessary to complete this operation is not yet available.\r\n"},
    {0x8000000B, "The operation attempted to access data outside the valid range\r\n"},
    {0x8000000E, "A method was called at an unexpected time.\r\n"},
    {0x80010106, "Cannot change thread mode after it is set.\r\n"},
    {0x800401F0, "CoInitialize has not been called.\r\n"},
    {0x80040110, "Class does not support aggregation (or class object is remote)\r\n"},
    {0x80040154, "Class not registered\r\n"},
    {0x80020005, "Type mismatch.\r\n"},
    {0x80030057, "The parameter is incorrect.\r\n"},
};

// Starts from the built-in texts and can change later through RegisterSystemMessage, so each
// access after construction takes the lock. Texts are kept as UTF-8 templates that may hold
// inserts.
struct Table {
  std::mutex lock;
  std::map<DWORD, std::string> texts;
  Table() {
    for (const auto& t : kSystemTexts) texts[t.id] = t.text;
  }
};
Table& T() {
  // Built on first use and never destroyed, so messages can still be formatted while static
  // objects are torn down.
  static Table* t = new Table;
  return *t;
}

// Tries the exact id first, so a text stored for a whole HRESULT wins. Otherwise an id of the form
// 0x8007xxxx is looked up by its low 16 bits: 0x80070005 finds the text of 5, "Access is denied."
// On a miss the output is left untouched.
bool SystemText(DWORD id, std::u16string* out) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.texts.find(id);
  if (it == t.texts.end() && (id & 0xFFFF0000u) == 0x80070000u) it = t.texts.find(id & 0xFFFF);
  if (it == t.texts.end()) return false;
  *out = wincompat::detail::Utf8ToUtf16(it->second);
  return true;
}

// One insert's printf-style format, as in "%1!08X!".
struct InsertFormat {
  // The parts come in the order ParseInsertFormat reads them: "-10.3s" gives flags "-", width "10"
  // and precision "3". They stay text because FormatInsert pastes them into a printf format; an
  // empty string means the part was not given.
  std::string flags;
  std::string width, precision;
  enum { kDefault, kShort, kLong, kLongLong, kPointerSized } length = kDefault;
  char conversion = 's';
};

// Reads flags, width, precision and length from left to right, then requires exactly one
// conversion letter to remain. In "08X" the 0 is taken as a flag and the 8 as the width. An empty
// format, as in "%1!!", fails.
bool ParseInsertFormat(const std::u16string& f, InsertFormat* s) {
  size_t i = 0;
  while (i < f.size() && std::u16string(u"-+ #0").find(f[i]) != std::u16string::npos) s->flags += (char)f[i++];
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') s->width += (char)f[i++];
  if (i < f.size() && f[i] == '.') {
    ++i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') s->precision += (char)f[i++];
    // As in printf, a point without digits means precision zero.
    if (s->precision.empty()) s->precision = "0";
  }
  // The longer prefixes are tested before the single letters; otherwise "I64" would match 'I' and
  // "ll" would match 'l', and the leftover characters would fail the length check.
  if (f.compare(i, 3, u"I64") == 0) {
    s->length = InsertFormat::kLongLong;
    i += 3;
  } else if (f.compare(i, 3, u"I32") == 0) {
    s->length = InsertFormat::kDefault;
    i += 3;
  } else if (f.compare(i, 2, u"ll") == 0) {
    s->length = InsertFormat::kLongLong;
    i += 2;
  } else if (i < f.size() && (f[i] == 'l' || f[i] == 'w')) {
    s->length = InsertFormat::kLong;
    ++i;
  } else if (i < f.size() && f[i] == 'h') {
    s->length = InsertFormat::kShort;
    ++i;
  } else if (i < f.size() && (f[i] == 'I' || f[i] == 'z')) {
    s->length = InsertFormat::kPointerSized;
    ++i;
  }
  if (i + 1 != f.size()) return false;
  s->conversion = (char)f[i];
  // Only letters that FormatInsert handles get through. Floating-point conversions and n are
  // refused, so the format handed to snprintf never stores through an argument.
  return std::string("diuxXocCsSp").find(s->conversion) != std::string::npos;
}

// Pads a formatted text to the format's width.
std::u16string Pad(std::u16string text, const InsertFormat& s) {
  // Width is a minimum counted in UTF-16 units: "ab" with width 5 gets three spaces on the left,
  // or on the right with the '-' flag, and longer text is not cut.
  size_t width = s.width.empty() ? 0 : (size_t)std::stoul(s.width);
  if (text.size() < width) {
    if (s.flags.find('-') != std::string::npos) text.append(width - text.size(), u' ');
    else text.insert(0, width - text.size(), u' ');
  }
  return text;
}

std::u16string FromWide(const WCHAR* p) { return p ? std::u16string((const char16_t*)p) : u"(null)"; }
std::u16string FromNarrow(const char* p) { return p ? wincompat::detail::Utf8ToUtf16(p) : u"(null)"; }

// Formats one argument slot (inserts are pointer-sized slots, as on x64).
std::u16string FormatInsert(const InsertFormat& s, uint64_t v, bool ansi) {
  switch (s.conversion) {
    case 's':
    case 'S': {
      // %s is the call's own character width; %S, %ls/%ws and %hs choose one.
      bool wide = ansi ? (s.conversion == 'S' || s.length == InsertFormat::kLong) : !(s.conversion == 'S' || s.length == InsertFormat::kShort);
      // An h or l prefix overrides the letter: in a narrow call S alone means wide, but hS means
      // narrow.
      if (s.length == InsertFormat::kShort) wide = false;
      if (s.length == InsertFormat::kLong) wide = true;
      std::u16string text = wide ? FromWide(reinterpret_cast<const WCHAR*>(v)) : FromNarrow(reinterpret_cast<const char*>(v));
      // The cut comes after conversion, so precision counts UTF-16 units and not UTF-8 bytes;
      // "%1!.3s!" turns "abcdef" into "abc".
      if (!s.precision.empty()) text = text.substr(0, (size_t)std::stoul(s.precision));
      return Pad(text, s);
    }
    case 'c':
    case 'C':
      return Pad(std::u16string(1, (char16_t)(v & 0xFFFF)), s);
    case 'p': {
      // Gives 16 upper-case digits without a 0x prefix, so 0x1234 prints as 0000000000001234; the
      // width applies on top.
      char buf[32];
      snprintf(buf, sizeof buf, "%016llX", (unsigned long long)v);
      return Pad(wincompat::detail::Utf8ToUtf16(buf), s);
    }
    default:
      break;
  }
  // Integers: long is 32-bit on Windows, so only ll, I64 and I take all 64 bits.
  bool is64 = s.length == InsertFormat::kLongLong || s.length == InsertFormat::kPointerSized;
  bool isSigned = s.conversion == 'd' || s.conversion == 'i';
  long long sv;
  unsigned long long uv;
  // The slot is cut to the size the format names before printing, since its upper bits may be
  // leftovers of a narrower argument. A slot of 0xFFFFFFFF prints as -1 with d but as 4294967295
  // with I64d, and 0x12345 with hu prints as 9029.
  if (is64) {
    sv = (long long)v;
    uv = v;
  } else if (s.length == InsertFormat::kShort) {
    sv = (int16_t)v;
    uv = (uint16_t)v;
  } else {
    sv = (int32_t)v;
    uv = (uint32_t)v;
  }
  // The value is now held in a long long, so the length prefix becomes ll whatever the caller
  // wrote: "08X" turns into "%08llX", and 0x1F prints as 0000001F.
  std::string fmt = "%" + s.flags + s.width + (s.precision.empty() ? "" : "." + s.precision) + "ll" + s.conversion;
  char buf[128];
  if (isSigned) snprintf(buf, sizeof buf, fmt.c_str(), sv);
  else snprintf(buf, sizeof buf, fmt.c_str(), uv);
  return wincompat::detail::Utf8ToUtf16(buf);
}

struct Insert {
  size_t start, end;  // the whole "%n!fmt!" sequence
  int number;
  std::u16string format;
};

// Expands a message template. Returns false with the last error set.
bool Expand(DWORD flags, const std::u16string& in, va_list* va, bool ansi, std::u16string* out) {
  const bool ignoreInserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  const bool oneLine = (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0;
  const bool argArray = (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0;

  // First pass: find the inserts, so that va_list arguments can be read in order.
  std::vector<Insert> inserts;
  int highest = 0;
  // Stops one short of the end, so a lone '%' at the very end is no insert and the second pass
  // copies it as it is.
  for (size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] != '%') continue;
    if (in[i + 1] < '1' || in[i + 1] > '9') {
      // Stepping over the escaped character keeps "%%1" from being taken for an insert: it yields
      // a percent sign and a 1.
      ++i;  // an escape such as %% or %n
      continue;
    }
    // Without a format an insert is a string. For "%1!08X!" at index 0, end starts at 2, the
    // closing '!' is found at 6, the format is "08X" and end becomes 7.
    Insert ins{i, i + 2, in[i + 1] - '0', u"s"};
    // At most two digits belong to the number, so it runs from 1 to 99; "%123" is insert 12
    // followed by a 3.
    if (ins.end < in.size() && in[ins.end] >= '0' && in[ins.end] <= '9') ins.number = ins.number * 10 + (in[ins.end++] - '0');
    if (ins.end < in.size() && in[ins.end] == '!') {
      size_t close = in.find(u'!', ins.end + 1);
      if (close == std::u16string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      ins.format = in.substr(ins.end + 1, close - ins.end - 1);
      ins.end = close + 1;
    }
    highest = std::max(highest, ins.number);
    inserts.push_back(ins);
    i = ins.end - 1;
  }
  std::vector<uint64_t> slots;
  if (!ignoreInserts && !inserts.empty()) {
    // Missing arguments are an error only when the text has inserts to fill.
    if (!va) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (argArray) {
      const DWORD_PTR* array = reinterpret_cast<const DWORD_PTR*>(va);
      // The highest number decides how many slots are read, so the array must hold that many: "%3"
      // alone reads three entries.
      slots.assign(array, array + highest);
    } else {
      // A va_list can only be walked forward, so the slots are gathered in number order first; the
      // text may then use them in another order or repeat them, as in "%2 %1 %2".
      for (int n = 0; n < highest; ++n) slots.push_back(va_arg(*va, uint64_t));
    }
  }

  size_t next = 0;
  for (size_t i = 0; i < in.size();) {
    // Inserts were recorded from left to right, so one running index is enough to match them.
    if (next < inserts.size() && inserts[next].start == i) {
      const Insert& ins = inserts[next++];
      if (ignoreInserts) {
        // The sequence is copied with its format and no argument is read; escapes such as %n are
        // still carried out below.
        out->append(in, ins.start, ins.end - ins.start);
      } else {
        InsertFormat format;
        if (!ParseInsertFormat(ins.format, &format)) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return false;
        }
        *out += FormatInsert(format, slots[(size_t)ins.number - 1], ansi);
      }
      // Inserted text is not scanned again: a '%' in an argument stays literal, and its line
      // breaks survive even in one-line mode.
      i = ins.end;
      continue;
    }
    char16_t c = in[i];
    if (c == '%' && i + 1 < in.size()) {
      char16_t e = in[i + 1];
      i += 2;
      switch (e) {
        case '0': return true;  // ends the message, without a line break
        // A hard break goes straight to the output, so it stays even when ordinary breaks become
        // spaces.
        case 'n': *out += u"\r\n"; break;
        case 'r': *out += u'\r'; break;
        case 't': *out += u'\t'; break;
        default: *out += e; break;  // %% %. %! and "% " give the character itself
      }
      continue;
    }
    // The pair is replaced as a unit; otherwise the '\r' would be copied and only the '\n'
    // replaced. "Access is denied.\r\n" thus ends in a single space.
    if (oneLine && c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
      *out += u' ';  // an ordinary line break of the text becomes a space
      i += 2;
      continue;
    }
    if (oneLine && c == '\n') {
      *out += u' ';
      ++i;
      continue;
    }
    *out += c;
    ++i;
  }
  return true;
}

// Everything but the output step; `ansi` tells how %s inserts and the source string are read.
bool Compose(DWORD flags, LPCVOID source, DWORD id, DWORD language, va_list* args, bool ansi, std::u16string* out) {
  std::u16string text;
  // A caller's string takes precedence over the system table, and then id and language are not
  // looked at.
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    if (!source) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    text = ansi ? wincompat::detail::Utf8ToUtf16((const char*)source) : std::u16string((const char16_t*)source);
  } else if (flags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE)) {
    // The low 10 bits of a language id are the primary language: 0x0409 and 0x0809 both give 0x09
    // and pass, while 0x0407 gives 7 and fails. The check comes before the lookup, so an
    // unsupported language is reported even for an unknown id.
    WORD primary = (WORD)(language & 0x3FF);
    if (primary != LANG_NEUTRAL && primary != 0x09 /* English */) {
      SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
      return false;
    }
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);  // modules carry no message tables here
      return false;
    }
    if (!SystemText(id, &text)) {
      SetLastError(ERROR_MR_MID_NOT_FOUND);
      return false;
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // System texts are expanded as templates too, so one with inserts, such as 317, fails without
  // arguments unless inserts are ignored.
  return Expand(flags, text, args, ansi, out);
}

// Stores `units` (with a terminator) in the caller's buffer or a LocalAlloc one.
template <typename Char>
DWORD Deliver(DWORD flags, const std::basic_string<Char>& text, Char* buffer, DWORD size) {
  // In this mode buffer is really the address of the caller's pointer, and size is the least
  // number of units to allocate. The 19 characters of "Access is denied.\r\n" get 20 units with
  // size 0 and 64 with size 64. The caller owns the block and releases it with LocalFree.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    if (!buffer) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    size_t units = std::max<size_t>(text.size() + 1, size);
    auto* p = static_cast<Char*>(LocalAlloc(LMEM_FIXED, units * sizeof(Char)));
    if (!p) return 0;
    memcpy(p, text.data(), text.size() * sizeof(Char));
    p[text.size()] = 0;
    *reinterpret_cast<Char**>(buffer) = p;
    return (DWORD)text.size();
  }
  // A text that does not fit is not delivered in part: 19 characters need a size of at least 20,
  // counting the terminator.
  if (!buffer || text.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(buffer, text.data(), text.size() * sizeof(Char));
  buffer[text.size()] = 0;
  return (DWORD)text.size();
}

}  // namespace

namespace wincompat::detail {
// Adds a text or replaces the one stored under that id. Replacing a Win32 code also changes an
// HRESULT that falls back to it: a new text for 5 shows up for 0x80070005 too, unless that id has
// its own. The text is a template, so a literal percent sign must be written as %%.
void RegisterSystemMessage(uint32_t id, const std::string& text) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.lock);
  t.texts[id] = text;
}
}  // namespace wincompat::detail

extern "C" {

DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                            DWORD nSize, va_list* Arguments) {
  WINC_FAULT_WIN32("FormatMessageW", 0);
  // Cleared before composing, so the caller's pointer is null if a later step fails.
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER && lpBuffer) *reinterpret_cast<LPWSTR*>(lpBuffer) = nullptr;
  std::u16string text;
  if (!Compose(dwFlags, lpSource, dwMessageId, dwLanguageId, Arguments, false, &text)) return 0;
  return Deliver<WCHAR>(dwFlags, std::basic_string<WCHAR>(text.begin(), text.end()), lpBuffer, nSize);
}

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                            DWORD nSize, va_list* Arguments) {
  WINC_FAULT_WIN32("FormatMessageA", 0);
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER && lpBuffer) *reinterpret_cast<LPSTR*>(lpBuffer) = nullptr;
  std::u16string text;
  if (!Compose(dwFlags, lpSource, dwMessageId, dwLanguageId, Arguments, true, &text)) return 0;
  // The text is composed in UTF-16 and turned into UTF-8 only at the end, so nSize and the result
  // count bytes; an é takes two.
  return Deliver<char>(dwFlags, wincompat::detail::Utf16ToUtf8(text.c_str(), text.size()), lpBuffer, nSize);
}

}  // extern "C"
