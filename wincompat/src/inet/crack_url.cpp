// InternetCrackUrlA: splits a URL into scheme, host, port, user name, password, path and extra
// information (query and fragment), either as pointers into the URL or copied into the caller's
// buffers.
#include <cstring>
#include <string_view>

#include "wincompat/layer.h"
#include "windows.h"
#include "wininet.h"

namespace {

struct Span {
  const char* p = nullptr;  // null: the URL has no such part
  size_t n = 0;
};

bool SameText(std::string_view a, const char* b) {
  const size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if ((a[i] | 0x20) != b[i]) return false;
  return true;
}

INTERNET_SCHEME SchemeOf(std::string_view s) {
  if (SameText(s, "http")) return INTERNET_SCHEME_HTTP;
  if (SameText(s, "https")) return INTERNET_SCHEME_HTTPS;
  if (SameText(s, "ftp")) return INTERNET_SCHEME_FTP;
  if (SameText(s, "file")) return INTERNET_SCHEME_FILE;
  if (SameText(s, "mailto")) return INTERNET_SCHEME_MAILTO;
  return INTERNET_SCHEME_UNKNOWN;
}

INTERNET_PORT DefaultPort(INTERNET_SCHEME s) {
  switch (s) {
    case INTERNET_SCHEME_HTTP: return INTERNET_DEFAULT_HTTP_PORT;
    case INTERNET_SCHEME_HTTPS: return INTERNET_DEFAULT_HTTPS_PORT;
    case INTERNET_SCHEME_FTP: return INTERNET_DEFAULT_FTP_PORT;
    default: return INTERNET_INVALID_PORT_NUMBER;
  }
}

// One part handed out as the caller asked: length 0 = not wanted; a null pointer with a length =
// a pointer into the URL; a buffer with its size in characters (terminator included) = a copy.
bool Deliver(const Span& part, LPSTR* pointer, DWORD* length) {
  if (*length == 0) return true;
  if (*pointer == nullptr) {
    *pointer = const_cast<LPSTR>(part.p);
    *length = (DWORD)part.n;
    return true;
  }
  if (part.n + 1 > *length) {
    *length = (DWORD)part.n + 1;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  if (part.n) memcpy(*pointer, part.p, part.n);
  (*pointer)[part.n] = '\0';
  *length = (DWORD)part.n;
  return true;
}

}  // namespace

extern "C" {

// Leaves out: ICU_DECODE and ICU_ESCAPE (refused with ERROR_INVALID_PARAMETER), the Unicode form,
// scheme-specific rules beyond http, https and ftp (other schemes split the same way with port 0),
// and checks of the host name's characters beyond control characters and spaces.
BOOL WINAPI InternetCrackUrlA(LPCSTR lpszUrl, DWORD dwUrlLength, DWORD dwFlags, LPURL_COMPONENTSA lpUrlComponents) {
  WINC_FAULT_WIN32("InternetCrackUrlA", FALSE);
  if (!lpszUrl || !lpUrlComponents || lpUrlComponents->dwStructSize != sizeof(URL_COMPONENTSA) ||
      (dwFlags & (ICU_DECODE | ICU_ESCAPE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string_view url(lpszUrl, dwUrlLength ? dwUrlLength : strlen(lpszUrl));
  const size_t colon = url.find(':');
  bool schemeOk = colon != std::string_view::npos && colon > 0 && isalpha((unsigned char)url[0]);
  for (size_t i = 0; schemeOk && i < colon; ++i) {
    const char c = url[i];
    schemeOk = isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.';
  }
  if (!schemeOk) {
    SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    return FALSE;
  }
  const INTERNET_SCHEME scheme = SchemeOf(url.substr(0, colon));
  const bool needsHost = scheme == INTERNET_SCHEME_HTTP || scheme == INTERNET_SCHEME_HTTPS || scheme == INTERNET_SCHEME_FTP;
  Span schemePart{url.data(), colon}, host, user, password, path, extra;
  INTERNET_PORT port = DefaultPort(scheme);
  size_t pos = colon + 1;
  const bool hierarchical = url.substr(pos, 2) == "//";
  if (needsHost && !hierarchical) {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return FALSE;
  }
  if (hierarchical) {
    pos += 2;
    size_t end = url.find_first_of("/?#", pos);
    if (end == std::string_view::npos) end = url.size();
    std::string_view authority = url.substr(pos, end - pos);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      const size_t sep = info.find(':');
      user = {authority.data(), sep == std::string_view::npos ? info.size() : sep};
      if (sep != std::string_view::npos) password = {authority.data() + sep + 1, info.size() - sep - 1};
      authority.remove_prefix(at + 1);
    }
    // The port follows the last colon, unless that colon is inside a bracketed IPv6 address.
    size_t portColon = authority.rfind(':');
    if (portColon != std::string_view::npos && authority.find(']', portColon) != std::string_view::npos)
      portColon = std::string_view::npos;
    std::string_view hostText = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) {
      const std::string_view digits = authority.substr(portColon + 1);
      unsigned long value = 0;
      bool ok = digits.size() <= 5;
      for (char c : digits) {
        ok = ok && c >= '0' && c <= '9';
        value = value * 10 + (unsigned long)(c - '0');
      }
      if (!ok || value > 65535) {
        SetLastError(ERROR_INTERNET_INVALID_URL);
        return FALSE;
      }
      if (!digits.empty()) port = (INTERNET_PORT)value;
    }
    for (char c : hostText) {
      if ((unsigned char)c <= ' ' || c == 0x7F) {
        SetLastError(ERROR_INTERNET_INVALID_URL);
        return FALSE;
      }
    }
    if (hostText.empty() && needsHost) {
      SetLastError(ERROR_INTERNET_INVALID_URL);
      return FALSE;
    }
    if (!hostText.empty()) host = {hostText.data(), hostText.size()};
    pos = end;
  }
  const size_t extraAt = url.find_first_of("?#", pos);
  const size_t pathEnd = extraAt == std::string_view::npos ? url.size() : extraAt;
  if (pathEnd > pos) path = {url.data() + pos, pathEnd - pos};
  if (extraAt != std::string_view::npos) extra = {url.data() + extraAt, url.size() - extraAt};

  URL_COMPONENTSA& c = *lpUrlComponents;
  if (!Deliver(schemePart, &c.lpszScheme, &c.dwSchemeLength) || !Deliver(host, &c.lpszHostName, &c.dwHostNameLength) ||
      !Deliver(user, &c.lpszUserName, &c.dwUserNameLength) || !Deliver(password, &c.lpszPassword, &c.dwPasswordLength) ||
      !Deliver(path, &c.lpszUrlPath, &c.dwUrlPathLength) || !Deliver(extra, &c.lpszExtraInfo, &c.dwExtraInfoLength))
    return FALSE;
  c.nScheme = scheme;
  c.nPort = port;
  return TRUE;
}

}  // extern "C"
