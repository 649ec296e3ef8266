// WinINet's HTTP client over libcurl: session, connection and request handles in the layer's
// handle table, one blocking transfer per HttpSendRequestA, the response kept on the request for
// HttpQueryInfoA and InternetReadFile, and curl's outcomes as WinINet's error codes.
#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wincompat/inet_testing.h"
#include "wincompat/layer.h"
#include "wincompat/objects.h"
#include "windows.h"
#include "wininet.h"

namespace wincompat::inet {
namespace {

using Clock = std::chrono::steady_clock;

// WinINet's defaults: a minute to connect, half a minute for each send and receive.
struct Timeouts {
  DWORD connect = 60000;
  DWORD send = 30000;
  DWORD receive = 30000;
};

std::mutex& GlobalLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
Timeouts& GlobalTimeouts() {  // InternetSetOptionA on the null handle; new sessions start from it
  static Timeouts* t = new Timeouts;
  return *t;
}
std::string& RootCertificates() {
  static std::string* s = new std::string;
  return *s;
}

bool SameName(const std::string& a, const char* b) {
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

class InetObject : public KernelObject {
 public:
  enum class Type { Session, Connection, Request };
  InetObject(Type type, const Timeouts& timeouts) : KernelObject("internet"), type_(type), timeouts_(timeouts) {}
  Type type() const { return type_; }
  Timeouts timeouts() {
    std::lock_guard<std::mutex> g(lock_);
    return timeouts_;
  }
  void SetTimeouts(const Timeouts& t) {
    std::lock_guard<std::mutex> g(lock_);
    timeouts_ = t;
  }
  std::atomic<bool> closed{false};

 private:
  Type type_;
  std::mutex lock_;
  Timeouts timeouts_;
};

class Session : public InetObject {
 public:
  Session(std::string agent, std::string proxy, const Timeouts& t)
      : InetObject(Type::Session, t), agent(std::move(agent)), proxy(std::move(proxy)) {}
  const std::string agent;
  const std::string proxy;  // "" = no proxy
};

class Connection : public InetObject {
 public:
  Connection(std::shared_ptr<Session> s, std::string host, INTERNET_PORT port, std::string user, std::string password)
      : InetObject(Type::Connection, s->timeouts()),
        session(std::move(s)),
        host(std::move(host)),
        port(port),
        user(std::move(user)),
        password(std::move(password)) {}
  const std::shared_ptr<Session> session;
  const std::string host;
  const INTERNET_PORT port;
  const std::string user, password;
};

struct Response {
  std::string version;  // "HTTP/1.1"
  DWORD status = 0;
  std::string reason;
  std::string rawHeaders;  // status line and header lines, each with CRLF, and the final CRLF
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t readPos = 0;
};

class Request : public InetObject {
 public:
  Request(std::shared_ptr<Connection> c, std::string verb, std::string object, std::string version,
          std::string referrer, std::string accept, DWORD flags)
      : InetObject(Type::Request, c->timeouts()),
        connection(std::move(c)),
        verb(std::move(verb)),
        object(std::move(object)),
        version(std::move(version)),
        referrer(std::move(referrer)),
        accept(std::move(accept)),
        flags(flags) {}
  const std::shared_ptr<Connection> connection;
  const std::string verb, object, version, referrer, accept;
  const DWORD flags;
  std::mutex lock;  // one transfer at a time; guards the response
  bool sent = false;
  Response response;
};

std::shared_ptr<InetObject> InetOf(HINTERNET h) {
  auto o = LookupAs<InetObject>(h);
  if (!o) SetLastError(ERROR_INVALID_HANDLE);
  return o;
}
template <typename T>
std::shared_ptr<T> InetAs(HINTERNET h) {
  auto o = InetOf(h);
  if (!o) return nullptr;
  auto t = std::dynamic_pointer_cast<T>(o);
  if (!t) SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  return t;
}

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// --- one transfer ---------------------------------------------------------------------------------

struct Transfer {
  CURL* curl = nullptr;
  Request* request = nullptr;
  Response response;
  Timeouts timeouts;
  bool timedOut = false;
  bool cancelled = false;
  // The idle clock for the send and receive time-outs, started once the request goes out.
  bool started = false;
  Clock::time_point lastActivity;
  curl_off_t lastUp = -1, lastDown = -1;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Response& r = static_cast<Transfer*>(user)->response;
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {  // a new response (after 100 Continue or a challenge)
    r = Response();
    std::string text = line.substr(0, line.find_last_not_of("\r\n") + 1);
    const size_t sp1 = text.find(' ');
    r.version = text.substr(0, sp1);
    if (sp1 != std::string::npos) {
      const size_t sp2 = text.find(' ', sp1 + 1);
      r.status = (DWORD)strtoul(text.c_str() + sp1 + 1, nullptr, 10);
      r.reason = sp2 == std::string::npos ? std::string() : text.substr(sp2 + 1);
    }
    r.rawHeaders = text + "\r\n";
    return size * count;
  }
  const std::string text = line.substr(0, line.find_last_not_of("\r\n") + 1);
  r.rawHeaders += text + "\r\n";
  if (text.empty()) return size * count;
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return size * count;
  size_t v = colon + 1;
  while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
  r.headers.emplace_back(text.substr(0, colon), text.substr(v));
  return size * count;
}

// Ends the transfer when the handle was closed, or when nothing moved for longer than the send
// time-out (while the request is going out) or the receive time-out (while waiting for the
// answer). Connecting is bounded by curl's own connect time-out.
int OnProgress(void* user, curl_off_t downTotal, curl_off_t downNow, curl_off_t upTotal, curl_off_t upNow) {
  Transfer& t = *static_cast<Transfer*>(user);
  if (t.request->closed.load()) {
    t.cancelled = true;
    return 1;
  }
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(t.curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer <= 0) return 0;
  const auto now = Clock::now();
  if (!t.started || upNow != t.lastUp || downNow != t.lastDown) {
    t.started = true;
    t.lastActivity = now;
    t.lastUp = upNow;
    t.lastDown = downNow;
    return 0;
  }
  const DWORD limit = upNow < upTotal ? t.timeouts.send : t.timeouts.receive;
  if (limit == 0 || limit == 0xFFFFFFFFu) return 0;
  if (now - t.lastActivity > std::chrono::milliseconds(limit)) {
    t.timedOut = true;
    return 1;
  }
  return 0;
}

DWORD CertificateError(CURL* curl) {
  long verify = 0;
  curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
  switch (verify) {
    case 0:   // the chain was good: curl's own host name check failed
    case 1:   // what curl reports when that check failed before the chain's result was read
    case 62:  // host name mismatch
    case 64:  // IP address mismatch
      return ERROR_INTERNET_SEC_CERT_CN_INVALID;
    case 9:   // not yet valid
    case 10:  // expired
      return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
    case 2:   // issuer certificate not found
    case 18:  // self-signed leaf
    case 19:  // self-signed certificate in the chain
    case 20:  // local issuer not found
    case 21:  // the leaf cannot be verified
      return ERROR_INTERNET_INVALID_CA;
    case 23:  // revoked
      return ERROR_INTERNET_SEC_CERT_REV_FAILED;
    default:
      return ERROR_INTERNET_SEC_INVALID_CERT;
  }
}

DWORD WinInetError(const Transfer& t, CURLcode code) {
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
      return t.timedOut ? ERROR_INTERNET_TIMEOUT : ERROR_INTERNET_OPERATION_CANCELLED;
    case CURLE_COULDNT_CONNECT: return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_PEER_FAILED_VERIFICATION: return CertificateError(t.curl);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED: return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING: return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_URL_MALFORMAT: return ERROR_INTERNET_INVALID_URL;
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

// The caller's header text as curl header lines: each line as written (curl ends each with CRLF),
// an empty value in curl's "Name;" form so that it is sent rather than dropped. A line without a
// colon cannot be sent as written and fails the call.
bool HeaderLines(const char* text, size_t length, std::vector<std::string>* lines) {
  size_t pos = 0;
  while (pos < length) {
    size_t end = pos;
    while (end < length && text[end] != '\r' && text[end] != '\n') ++end;
    std::string line(text + pos, end - pos);
    pos = end;
    if (pos < length && text[pos] == '\r') ++pos;
    if (pos < length && text[pos] == '\n') ++pos;
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    if (line.find_first_not_of(" \t", colon + 1) == std::string::npos) line = line.substr(0, colon) + ";";
    lines->push_back(line);
  }
  return true;
}

bool HasHeader(const std::vector<std::string>& lines, const char* name) {
  const size_t n = strlen(name);
  for (const auto& l : lines)
    if (l.size() > n && strncasecmp(l.data(), name, n) == 0 && (l[n] == ':' || l[n] == ';')) return true;
  return false;
}

std::string HostForUrl(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

}  // namespace
}  // namespace wincompat::inet

namespace wincompat::testing {
void SetInternetRootCertificates(const std::string& pemFile) {
  std::lock_guard<std::mutex> g(inet::GlobalLock());
  inet::RootCertificates() = pemFile;
}
}  // namespace wincompat::testing

using namespace wincompat;
using namespace wincompat::inet;

extern "C" {

// Leaves out: asynchronous mode (INTERNET_FLAG_ASYNC is refused with ERROR_INVALID_PARAMETER),
// offline mode, status callbacks, and the system's proxy settings: PRECONFIG goes direct, as
// DIRECT does; a named proxy is used without its bypass list.
HINTERNET WINAPI InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy, LPCSTR, DWORD dwFlags) {
  WINC_FAULT_WIN32("InternetOpenA", nullptr);
  if ((dwFlags & INTERNET_FLAG_ASYNC) ||
      (dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG && dwAccessType != INTERNET_OPEN_TYPE_DIRECT &&
       dwAccessType != INTERNET_OPEN_TYPE_PROXY) ||
      (dwAccessType == INTERNET_OPEN_TYPE_PROXY && (!lpszProxy || !*lpszProxy))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  InitCurl();
  Timeouts t;
  {
    std::lock_guard<std::mutex> g(GlobalLock());
    t = GlobalTimeouts();
  }
  return InsertHandle(std::make_shared<Session>(lpszAgent ? lpszAgent : "",
                                                dwAccessType == INTERNET_OPEN_TYPE_PROXY ? lpszProxy : "", t));
}

// Leaves out: FTP and Gopher services (ERROR_INVALID_PARAMETER) and INTERNET_FLAG_PASSIVE. As in
// WinINet, nothing is sent yet: a server that cannot be reached fails the send.
HINTERNET WINAPI InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName, INTERNET_PORT nServerPort,
                                  LPCSTR lpszUserName, LPCSTR lpszPassword, DWORD dwService, DWORD, DWORD_PTR) {
  WINC_FAULT_WIN32("InternetConnectA", nullptr);
  auto session = InetAs<Session>(hInternet);
  if (!session) return nullptr;
  if (dwService != INTERNET_SERVICE_HTTP || !lpszServerName || !*lpszServerName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return InsertHandle(std::make_shared<Connection>(session, lpszServerName, nServerPort,
                                                   lpszUserName ? lpszUserName : "",
                                                   lpszPassword ? lpszPassword : ""));
}

// Leaves out: the cache (every request goes to the server), cookies (none are kept or sent),
// automatic redirects (a 3xx answer is the request's answer whatever the flags), keep-alive
// connections (each send opens its own), INTERNET_FLAG_IGNORE_CERT_DATE_INVALID and
// client certificates.
HINTERNET WINAPI HttpOpenRequestA(HINTERNET hConnect, LPCSTR lpszVerb, LPCSTR lpszObjectName, LPCSTR lpszVersion,
                                  LPCSTR lpszReferrer, LPCSTR* lplpszAcceptTypes, DWORD dwFlags, DWORD_PTR) {
  WINC_FAULT_WIN32("HttpOpenRequestA", nullptr);
  auto connection = InetAs<Connection>(hConnect);
  if (!connection) return nullptr;
  std::string object = lpszObjectName && *lpszObjectName ? lpszObjectName : "/";
  if (object[0] != '/') object = "/" + object;
  for (char c : object) {
    if ((unsigned char)c < ' ' || c == ' ') {
      SetLastError(ERROR_INTERNET_INVALID_URL);
      return nullptr;
    }
  }
  std::string accept;
  for (size_t i = 0; lplpszAcceptTypes && lplpszAcceptTypes[i] && i < 256; ++i)
    accept += (accept.empty() ? "" : ", ") + std::string(lplpszAcceptTypes[i]);
  return InsertHandle(std::make_shared<Request>(connection, lpszVerb && *lpszVerb ? lpszVerb : "GET", object,
                                                lpszVersion && *lpszVersion ? lpszVersion : "HTTP/1.1",
                                                lpszReferrer ? lpszReferrer : "", accept, dwFlags));
}

// The caller's headers go out as written, in the caller's order, after the request line, Host
// and User-Agent; Content-Length is added only when the text has none, and curl adds no Expect,
// Accept or Content-Type of its own. Leaves out: the request header store of
// HttpAddRequestHeadersA, NTLM and Negotiate (credentials answer Basic and Digest challenges only),
// and a header line without a colon (refused with ERROR_HTTP_INVALID_HEADER).
BOOL WINAPI HttpSendRequestA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                             DWORD dwOptionalLength) {
  WINC_FAULT_WIN32("HttpSendRequestA", FALSE);
  auto request = InetAs<Request>(hRequest);
  if (!request) return FALSE;
  if (dwOptionalLength && !lpOptional) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> lines;
  if (lpszHeaders) {
    const size_t length = dwHeadersLength == 0xFFFFFFFFu ? strlen(lpszHeaders) : dwHeadersLength;
    if (!HeaderLines(lpszHeaders, length, &lines)) {
      SetLastError(ERROR_HTTP_INVALID_HEADER);
      return FALSE;
    }
  }
  if (!request->referrer.empty() && !HasHeader(lines, "Referer")) lines.push_back("Referer: " + request->referrer);
  if (!request->accept.empty() && !HasHeader(lines, "Accept")) lines.push_back("Accept: " + request->accept);
  for (const char* own : {"Expect", "Accept", "Content-Type"})
    if (!HasHeader(lines, own)) lines.push_back(std::string(own) + ":");

  std::lock_guard<std::mutex> busy(request->lock);
  const Connection& c = *request->connection;
  const bool secure = request->flags & INTERNET_FLAG_SECURE;
  const INTERNET_PORT port =
      c.port != INTERNET_INVALID_PORT_NUMBER ? c.port : secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  const std::string url = std::string(secure ? "https://" : "http://") + HostForUrl(c.host) + ":" +
                          std::to_string(port) + "/";
  std::string roots;
  {
    std::lock_guard<std::mutex> g(GlobalLock());
    roots = RootCertificates();
  }

  Transfer t;
  t.request = request.get();
  t.timeouts = request->timeouts();
  t.curl = curl_easy_init();
  if (!t.curl) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  struct curl_slist* list = nullptr;
  for (const auto& l : lines) list = curl_slist_append(list, l.c_str());
  CURL* h = t.curl;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, request->object.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, c.session->proxy.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   request->version == "HTTP/1.0" ? (long)CURL_HTTP_VERSION_1_0 : (long)CURL_HTTP_VERSION_1_1);
  if (!c.session->agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, c.session->agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (!c.user.empty() || !c.password.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, c.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, c.password.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, (long)(CURLAUTH_BASIC | CURLAUTH_DIGEST));
  }
  const std::string& verb = request->verb;
  static const char kNoBody[] = "";
  if (verb == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (dwOptionalLength || verb == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, dwOptionalLength ? lpOptional : kNoBody);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)dwOptionalLength);
    if (verb != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (verb != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, (request->flags & INTERNET_FLAG_IGNORE_CERT_CN_INVALID) ? 0L : 2L);
  if (!roots.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, roots.c_str());
  const DWORD connectMs = t.timeouts.connect;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   connectMs == 0 || connectMs == 0xFFFFFFFFu ? 0x7FFFFFFFL : (long)connectMs);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const CURLcode result = curl_easy_perform(h);
  const DWORD error = result == CURLE_OK ? ERROR_SUCCESS : WinInetError(t, result);
  curl_easy_cleanup(h);
  curl_slist_free_all(list);
  if (error != ERROR_SUCCESS) {
    request->sent = false;
    request->response = Response();
    SetLastError(error);
    return FALSE;
  }
  request->sent = true;
  request->response = std::move(t.response);
  return TRUE;
}

// Leaves out: request headers (HTTP_QUERY_FLAG_REQUEST_HEADERS), dates (HTTP_QUERY_FLAG_SYSTEMTIME),
// HTTP_QUERY_FLAG_COALESCE, and every header level other than the status line's parts, the raw
// CRLF block, Content-Type, Content-Length, Location, Retry-After and HTTP_QUERY_CUSTOM (refused
// with ERROR_HTTP_INVALID_QUERY_REQUEST).
BOOL WINAPI HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, LPDWORD lpdwBufferLength,
                           LPDWORD lpdwIndex) {
  WINC_FAULT_WIN32("HttpQueryInfoA", FALSE);
  auto request = InetAs<Request>(hRequest);
  if (!request) return FALSE;
  if (!lpdwBufferLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD level = dwInfoLevel & HTTP_QUERY_HEADER_MASK;
  const DWORD modifiers = dwInfoLevel & HTTP_QUERY_MODIFIER_FLAGS_MASK;
  if (modifiers & ~(DWORD)HTTP_QUERY_FLAG_NUMBER) {
    SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
    return FALSE;
  }
  std::lock_guard<std::mutex> busy(request->lock);
  if (!request->sent) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  const Response& r = request->response;
  const DWORD index = lpdwIndex ? *lpdwIndex : 0;
  std::string value;
  bool found = false;
  bool fromStatusLine = false;  // one value only; the index is left as it is
  const char* name = nullptr;
  switch (level) {
    case HTTP_QUERY_STATUS_CODE: value = std::to_string(r.status); fromStatusLine = true; break;
    case HTTP_QUERY_STATUS_TEXT: value = r.reason; fromStatusLine = true; break;
    case HTTP_QUERY_VERSION: value = r.version; fromStatusLine = true; break;
    case HTTP_QUERY_RAW_HEADERS_CRLF: value = r.rawHeaders; fromStatusLine = true; break;
    case HTTP_QUERY_CONTENT_TYPE: name = "Content-Type"; break;
    case HTTP_QUERY_CONTENT_LENGTH: name = "Content-Length"; break;
    case HTTP_QUERY_LOCATION: name = "Location"; break;
    case HTTP_QUERY_RETRY_AFTER: name = "Retry-After"; break;
    case HTTP_QUERY_CUSTOM:
      if (!lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      name = static_cast<const char*>(lpBuffer);
      break;
    default: SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST); return FALSE;
  }
  if (fromStatusLine) {
    found = index == 0;
  } else {
    DWORD seen = 0;
    for (const auto& h : r.headers) {
      if (!SameName(h.first, name)) continue;
      if (seen++ == index) {
        value = h.second;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  if (modifiers & HTTP_QUERY_FLAG_NUMBER) {
    if (!lpBuffer || *lpdwBufferLength < sizeof(DWORD)) {
      *lpdwBufferLength = sizeof(DWORD);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    const DWORD number = (DWORD)strtoul(value.c_str(), nullptr, 10);
    memcpy(lpBuffer, &number, sizeof number);
    *lpdwBufferLength = sizeof(DWORD);
  } else {
    if (!lpBuffer || *lpdwBufferLength < value.size() + 1) {
      *lpdwBufferLength = (DWORD)value.size() + 1;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    memcpy(lpBuffer, value.c_str(), value.size() + 1);
    *lpdwBufferLength = (DWORD)value.size();
  }
  if (lpdwIndex && !fromStatusLine) *lpdwIndex = index + 1;
  return TRUE;
}

// The body was received whole during the send; reads hand it out in order and report 0 bytes at
// its end. Leaves out: reads that wait for data still arriving.
BOOL WINAPI InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                             LPDWORD lpdwNumberOfBytesRead) {
  WINC_FAULT_WIN32("InternetReadFile", FALSE);
  auto request = InetAs<Request>(hFile);
  if (!request) return FALSE;
  if (!lpdwNumberOfBytesRead || (dwNumberOfBytesToRead && !lpBuffer)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> busy(request->lock);
  if (!request->sent) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  Response& r = request->response;
  const size_t n = std::min<size_t>(dwNumberOfBytesToRead, r.body.size() - r.readPos);
  if (n) memcpy(lpBuffer, r.body.data() + r.readPos, n);
  r.readPos += n;
  *lpdwNumberOfBytesRead = (DWORD)n;
  return TRUE;
}

// A send in progress on another thread ends with ERROR_INTERNET_OPERATION_CANCELLED. Leaves out:
// closing a parent does not close the handles made from it (they keep working).
BOOL WINAPI InternetCloseHandle(HINTERNET hInternet) {
  WINC_FAULT_WIN32("InternetCloseHandle", FALSE);
  auto object = InetOf(hInternet);
  if (!object) return FALSE;
  object->closed.store(true);
  RemoveHandle(hInternet);
  return TRUE;
}

// The time-outs, in milliseconds (0 and 0xFFFFFFFF: none), on a handle or, on the null handle, for
// the sessions opened after; handles take their parent's values when they are made. Leaves out:
// every other option (ERROR_INTERNET_INVALID_OPTION).
BOOL WINAPI InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
  WINC_FAULT_WIN32("InternetSetOptionA", FALSE);
  if (dwOption != INTERNET_OPTION_CONNECT_TIMEOUT && dwOption != INTERNET_OPTION_SEND_TIMEOUT &&
      dwOption != INTERNET_OPTION_RECEIVE_TIMEOUT && dwOption != INTERNET_OPTION_DATA_SEND_TIMEOUT &&
      dwOption != INTERNET_OPTION_DATA_RECEIVE_TIMEOUT) {
    SetLastError(ERROR_INTERNET_INVALID_OPTION);
    return FALSE;
  }
  if (!lpBuffer || dwBufferLength < sizeof(DWORD)) {
    SetLastError(ERROR_INTERNET_BAD_OPTION_LENGTH);
    return FALSE;
  }
  DWORD value;
  memcpy(&value, lpBuffer, sizeof value);
  auto apply = [&](Timeouts& t) {
    if (dwOption == INTERNET_OPTION_CONNECT_TIMEOUT) t.connect = value;
    else if (dwOption == INTERNET_OPTION_SEND_TIMEOUT || dwOption == INTERNET_OPTION_DATA_SEND_TIMEOUT) t.send = value;
    else t.receive = value;
  };
  if (!hInternet) {
    std::lock_guard<std::mutex> g(GlobalLock());
    apply(GlobalTimeouts());
    return TRUE;
  }
  auto object = InetOf(hInternet);
  if (!object) return FALSE;
  Timeouts t = object->timeouts();
  apply(t);
  object->SetTimeouts(t);
  return TRUE;
}

// Reads back what InternetSetOptionA sets. Leaves out: every other option.
BOOL WINAPI InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, LPDWORD lpdwBufferLength) {
  WINC_FAULT_WIN32("InternetQueryOptionA", FALSE);
  if (!lpdwBufferLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Timeouts t;
  if (hInternet) {
    auto object = InetOf(hInternet);
    if (!object) return FALSE;
    t = object->timeouts();
  } else {
    std::lock_guard<std::mutex> g(GlobalLock());
    t = GlobalTimeouts();
  }
  DWORD value;
  switch (dwOption) {
    case INTERNET_OPTION_CONNECT_TIMEOUT: value = t.connect; break;
    case INTERNET_OPTION_SEND_TIMEOUT:
    case INTERNET_OPTION_DATA_SEND_TIMEOUT: value = t.send; break;
    case INTERNET_OPTION_RECEIVE_TIMEOUT:
    case INTERNET_OPTION_DATA_RECEIVE_TIMEOUT: value = t.receive; break;
    default: SetLastError(ERROR_INTERNET_INVALID_OPTION); return FALSE;
  }
  if (!lpBuffer || *lpdwBufferLength < sizeof(DWORD)) {
    *lpdwBufferLength = sizeof(DWORD);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(lpBuffer, &value, sizeof value);
  *lpdwBufferLength = sizeof(DWORD);
  return TRUE;
}

}  // extern "C"
