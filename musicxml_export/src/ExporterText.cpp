/*
 * Converts text between UTF-8 and UTF-16 and builds JSON from it; error results pass through
 * UTF-16 because JsonQuote works on WCHAR units, and return to UTF-8 at the end.
 */
#include "ExporterText.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace txxml {

WideString Utf8ToWide(const char* text) {
  if (!text || !*text) return WideString();
  // Flags 0: malformed bytes become U+FFFD rather than failing the whole text.
  int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (units <= 0) return WideString();
  // The length -1 makes the count include the terminator: "ab" gives 3 units, all written here,
  // and the resize below leaves 2.
  WideString out((size_t)units, 0);
  MultiByteToWideChar(CP_UTF8, 0, text, -1, &out[0], units);
  out.resize((size_t)units - 1);
  return out;
}

std::string WideToUtf8(const WideString& text) {
  if (text.empty()) return std::string();
  // The explicit length keeps embedded NULs and adds no terminator to the count.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string out((size_t)bytes, 0);
  WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], bytes, nullptr, nullptr);
  return out;
}

char* CopyToCString(const std::string& text) {
  char* out = static_cast<char*>(malloc(text.size() + 1));
  if (!out) return nullptr;
  memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  return out;
}

WideString JsonQuote(const WideString& text) {
  WideString out;
  out.reserve(text.size() + 2);
  out += WCHAR('"');
  for (WCHAR c : text) {
    switch (c) {
      case 0x08: out += TEXT("\\b"); break;
      case 0x09: out += TEXT("\\t"); break;
      case 0x0A: out += TEXT("\\n"); break;
      case 0x0C: out += TEXT("\\f"); break;
      case 0x0D: out += TEXT("\\r"); break;
      case 0x22: out += TEXT("\\\""); break;
      case 0x5C: out += TEXT("\\\\"); break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", (unsigned)c);
          for (const char* p = buf; *p; ++p) out += WCHAR(*p);
        } else {
          out += c;
        }
    }
  }
  out += WCHAR('"');
  return out;
}

std::string MakeErrorJson(const std::string& message) {
  return "{\"status\":\"error\",\"message\":" + WideToUtf8(JsonQuote(Utf8ToWide(message.c_str()))) + "}";
}

}  // namespace txxml
