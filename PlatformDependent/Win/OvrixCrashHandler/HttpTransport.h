// The HTTP layer of upload mode: a URL splitter, one blocking WinINet POST that turns every outcome
// into an UploadResult, and the text builders the uploaders assemble their bodies with.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FoundationUse.h"

// Result codes of a POST (shared with the stored-report codes).
constexpr int32_t kUploadOk = 0;
constexpr int32_t kUploadFailed = 8;
constexpr int32_t kUploadInvalidMetricsHeader = 11;

struct ParsedUrl {
  EngineString scheme;
  EngineString host;
  EngineString userName;
  EngineString password;
  EngineString urlPath;
  EngineString extraInfo;  // query and fragment: not sent
  uint16_t port = 0;
};

struct UploadResult {
  int32_t resultCode = kUploadOk;
  uint32_t win32Error = 0;
  uint32_t httpStatus = 0;
  EngineString resultText{kMemDefault};
};

// The six parts point into the URL (nothing decoded); all empty and port 0 when it cannot be split.
ParsedUrl CrackUrl(const char* url);
// One POST of the header text (sent as it is) and the body. Every failure is result 8 with the
// failing step's text; 2xx is success.
UploadResult HttpPost(const ParsedUrl& url, const std::string& headers, const void* body, size_t bodyLength);

// Appends the formatted text, without terminator. Main thread only (one shared scratch buffer).
void AppendFormat(std::vector<uint8_t>& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A text built from fixed-size chunks, so that appending never moves what is already in.
class ChunkedTextBuilder {
 public:
  explicit ChunkedTextBuilder(uint64_t chunkSize);
  ~ChunkedTextBuilder();
  ChunkedTextBuilder(const ChunkedTextBuilder&) = delete;
  ChunkedTextBuilder& operator=(const ChunkedTextBuilder&) = delete;

  void Append(const char* text);
  void Append(const void* bytes, uint64_t length);
  uint64_t Length() const;
  // The used bytes of every chunk in order.
  std::string Join() const;

 private:
  struct Chunk {
    char* data;
    uint64_t used;
    uint64_t capacity;
  };
  uint64_t completedBytes_ = 0;
  uint64_t chunkSize_;
  EngineArray<Chunk> chunks_{kMemTempAlloc};
};

// --- URL texts the handler checks before it passes them on or prints them.
// "http://" or "https://" (scheme in any letter case) with a host.
bool IsHttpUrl(const std::string& url);
// The user information ("user:password@") of an http(s) URL's authority; empty when none.
std::string UrlUserInfo(const std::string& url);
// The URL without its user information (unchanged when it has none).
std::string UrlWithoutUserInfo(const std::string& url);
// The URL with "***" in place of its user information, for printing.
std::string RedactUrlUserInfo(const std::string& url);
// The URL with the user information ("user:password") put into its authority.
std::string UrlWithUserInfo(const std::string& url, const std::string& userInfo);
// Every byte but the unreserved ones (letters, digits, "-._~") as %XX, so the text stays one path
// segment.
std::string PercentEncodePathSegment(const std::string& text);
