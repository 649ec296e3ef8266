// The WinINet side of the HTTP layer: splitting a URL and one POST.
#include "HttpTransport.h"

#include <wininet.h>

#include <cstring>

#include "Runtime/Utilities/Word.h"

namespace {

// Sent to the server as the User-Agent.
const char kAgent[] = "OvrixCrashHandler";

// The parts point into the middle of the URL and have no terminator of their own, so the length
// decides where each one ends.
EngineString Part(const char* text, DWORD length) {
  return text && length ? EngineString(text, (size_t)length) : EngineString();
}

// A failure of one step: printed, and the result carries its text.
UploadResult Failure(DWORD error, const EngineString& text) {
  // httpStatus stays 0, which tells a step that failed on this side from an answer the server
  // refused with.
  UploadResult r;
  r.resultCode = kUploadFailed;
  r.win32Error = (uint32_t)error;
  r.resultText = text;
  return r;
}

}  // namespace

ParsedUrl CrackUrl(const char* url) {
  ParsedUrl out;
  URL_COMPONENTSA parts;
  memset(&parts, 0, sizeof parts);
  // WinINet checks this size and refuses the structure without it.
  parts.dwStructSize = sizeof parts;
  // A length of 1 with no buffer asks for pointers into the URL itself.
  parts.dwSchemeLength = 1;
  parts.dwHostNameLength = 1;
  parts.dwUserNameLength = 1;
  parts.dwPasswordLength = 1;
  parts.dwUrlPathLength = 1;
  parts.dwExtraInfoLength = 1;
  // The zero length means a terminated URL, and the zero flags leave escapes such as %20 as they
  // are. On success each length asked for above has been replaced by the real length of its part.
  if (!url || !InternetCrackUrlA(url, 0, 0, &parts)) return out;
  out.scheme = Part(parts.lpszScheme, parts.dwSchemeLength);
  out.host = Part(parts.lpszHostName, parts.dwHostNameLength);
  out.userName = Part(parts.lpszUserName, parts.dwUserNameLength);
  out.password = Part(parts.lpszPassword, parts.dwPasswordLength);
  out.urlPath = Part(parts.lpszUrlPath, parts.dwUrlPathLength);
  out.extraInfo = Part(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  out.port = parts.nPort;
  return out;
}

// The steps run inside a do-while(false), so a failing one can fill in the result and break to the
// single place that closes the handles. The result starts as success and is changed only by a
// failure or by the status. The response body is not read.
UploadResult HttpPost(const ParsedUrl& url, const std::string& headers, const void* body, size_t bodyLength) {
  const char* host = url.host.c_str();
  const unsigned bytes = (unsigned)bodyLength;
  UploadResult result;
  HINTERNET session = InternetOpenA(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  do {
    if (!session) {
      // Read before anything else is called, since the logging below may change the thread's last
      // error.
      const DWORD error = GetLastError();
      LogPrintf("Failed to open the Internet with code %lu\n", (unsigned long)error);
      result = Failure(error, PrintfToString("Failed to open Internet connection: Win32 error %lu", (unsigned long)error));
      break;
    }
    // Missing credentials are passed as null rather than as empty texts. No request goes out yet;
    // this handle only holds server, port and login for the request opened below.
    connection = InternetConnectA(session, host, (INTERNET_PORT)url.port,
                                  url.userName.empty() ? nullptr : url.userName.c_str(),
                                  url.password.empty() ? nullptr : url.password.c_str(), INTERNET_SERVICE_HTTP, 0, 0);
    if (!connection) {
      const DWORD error = GetLastError();
      LogPrintf("Failed to open internet session to server '%s' (code %lu)\n", host, (unsigned long)error);
      result = Failure(error, PrintfToString("Failed to connect to server '%s': Win32 error %lu", host,
                                             (unsigned long)error));
      break;
    }
    // The answer is not stored in the cache, and cookies are neither added to the request nor kept
    // from the answer.
    DWORD flags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI;
    // Just the exact scheme "http" goes out unencrypted; an empty or different one gets the secure
    // flag.
    if (url.scheme.size() == 4 && memcmp(url.scheme.c_str(), "http", 4) == 0)
      LogPrintf("Warning: Using insecure URL scheme '%s'. The connection will not be encrypted. And might fail in "
                "production.\n",
                url.scheme.c_str());
    else
      flags |= INTERNET_FLAG_SECURE;
    request = HttpOpenRequestA(connection, "POST", url.urlPath.c_str(), "HTTP/1.1", nullptr, nullptr, flags, 0);
    if (!request) {
      const DWORD error = GetLastError();
      LogPrintf("Failed to open HTTP request to server '%s' (code %lu)\n", host, (unsigned long)error);
      result = Failure(error, PrintfToString("Failed to open HTTP request to '%s': Win32 error %lu", host,
                                             (unsigned long)error));
      break;
    }
    // The session was opened without the asynchronous flag, so this blocks until the request is
    // sent and the response headers are in. The const_cast is there because the parameter is not
    // const; the body is only read.
    if (!HttpSendRequestA(request, headers.c_str(), (DWORD)headers.size(), const_cast<void*>(body),
                          (DWORD)bodyLength)) {
      const DWORD error = GetLastError();
      LogPrintf("Failed to upload %u bytes to server '%s' (code %lu)\n", bytes, host, (unsigned long)error);
      result = Failure(error, PrintfToString("Failed to send request to '%s' (%u bytes): Win32 error %lu", host, bytes,
                                             (unsigned long)error));
      break;
    }
    // The size tells the call how much room status has, and index 0 asks for the first status
    // header.
    DWORD status = 0, size = sizeof status, index = 0;
    // The number flag delivers the code as a DWORD instead of as text.
    if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, &index)) {
      const DWORD error = GetLastError();
      LogPrintf("Upload of %u bytes to server '%s' completed, but received no response (Win32 code %lu)\n", bytes,
                host, (unsigned long)error);
      result = Failure(error, PrintfToString("Failed to get HTTP response from '%s': Win32 error %lu", host,
                                             (unsigned long)error));
      break;
    }
    // On return the index names the next header of the same kind, or holds the not-found code when
    // there is none. Anything else means a second status code; that only earns a warning, and the
    // first code counts.
    if (index != 0 && index != ERROR_HTTP_HEADER_NOT_FOUND)
      LogPrintf("Warning: Upload of %u bytes to server '%s' completed, but received multiple status codes! (first "
                "code: %u)\n",
                bytes, host, (unsigned)status);
    // Stored before the range test, so a refused upload carries its status as well. win32Error
    // stays 0 in that case.
    result.httpStatus = (uint32_t)status;
    if (status < 200 || status > 299) {
      LogPrintf("Upload of %u bytes to server '%s' completed, the server responded with code %u\n", bytes, host,
                (unsigned)status);
      result.resultCode = kUploadFailed;
      result.resultText = PrintfToString("Server '%s' returned HTTP status code %u", host, (unsigned)status);
    }
  } while (false);
  // Closed from the innermost handle outwards, as the request belongs to the connection and the
  // connection to the session. A handle that was never opened is null and skipped.
  if (request) InternetCloseHandle(request);
  if (connection) InternetCloseHandle(connection);
  if (session) InternetCloseHandle(session);
  return result;
}
