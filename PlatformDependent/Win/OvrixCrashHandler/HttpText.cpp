// The text side of the HTTP layer: formatted appends, chunked bodies and the URL checks.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "HttpTransport.h"
#include "Runtime/Allocator/MemoryManager.h"

namespace {

constexpr size_t kFormatGrowth = 1024;
constexpr size_t kFormatLimit = 0x7FFFFFFF;

// Where the authority of an http(s) URL starts and ends; false for any other URL.
bool Authority(const std::string& url, size_t* begin, size_t* end) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  if (scheme != "http" && scheme != "https") return false;
  *begin = colon + 3;
  *end = url.find_first_of("/?#", *begin);
  if (*end == std::string::npos) *end = url.size();
  return true;
}

// The end of the user information (its '@'), or npos.
size_t UserInfoEnd(const std::string& url, size_t begin, size_t end) {
  // The search runs backwards from the last byte of the authority, so an '@' in the path is not
  // seen and a password that holds an '@' stays whole. The test for 0 keeps end - 1 from wrapping
  // round.
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  return at != std::string::npos && at >= begin && at < end ? at : std::string::npos;
}

}  // namespace

// Formats into a scratch buffer that is kept between calls, growing it until the text fits, and
// then copies the text without its terminator to the end of the output.
void AppendFormat(std::vector<uint8_t>& out, const char* format, ...) {
  static std::vector<char>* scratch = nullptr;
  if (!scratch) scratch = new std::vector<char>(kFormatGrowth);
  int n = 0;
  for (;;) {
    va_list args;
    // The argument list is started anew on each turn, because vsnprintf uses it up.
    va_start(args, format);
    n = vsnprintf(scratch->data(), scratch->size(), format, args);
    va_end(args);
    // A negative result is a formatting error; the output stays as it was.
    if (n < 0) return;
    // The result leaves out the terminator, so it must be strictly below the buffer size: 1024
    // characters do not fit in 1024 bytes and lead to a second turn with 2048.
    if ((size_t)n < scratch->size() || scratch->size() > kFormatLimit) break;
    scratch->resize(scratch->size() + kFormatGrowth);
  }
  size_t length = (size_t)n < scratch->size() ? (size_t)n : scratch->size() - 1;
  if (length > kFormatLimit) length = kFormatLimit;
  out.insert(out.end(), scratch->data(), scratch->data() + length);
}

// A size of 0 becomes 1, since chunks without room would keep Append looping for ever.
ChunkedTextBuilder::ChunkedTextBuilder(uint64_t chunkSize) : chunkSize_(chunkSize ? chunkSize : 1) {}

ChunkedTextBuilder::~ChunkedTextBuilder() {
  for (Chunk& c : chunks_)
    if (c.capacity) FreeMemory(c.data, kMemTempAlloc);
}

void ChunkedTextBuilder::Append(const char* text) { Append(text, strlen(text)); }

void ChunkedTextBuilder::Append(const void* bytes, uint64_t length) {
  const char* from = static_cast<const char*>(bytes);
  while (length > 0) {
    // A new chunk is added only when the last one is full, so every chunk but the last is full.
    // With a chunk size of 4, ten bytes end up as 4, 4 and 2; completedBytes_ is then 8 and
    // Length() gives 10.
    if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) {
      if (!chunks_.empty()) completedBytes_ += chunks_.back().used;
      Chunk c = {static_cast<char*>(AllocateMemory((size_t)chunkSize_, kMemTempAlloc, 16)), 0, chunkSize_};
      chunks_.push_back(c);
    }
    Chunk& last = chunks_.back();
    // Copies what is left of the input or what is free in the chunk, whichever is smaller; the
    // loop carries the rest into the next chunk.
    const uint64_t n = length < last.capacity - last.used ? length : last.capacity - last.used;
    memcpy(last.data + last.used, from, (size_t)n);
    last.used += n;
    from += n;
    length -= n;
  }
}

uint64_t ChunkedTextBuilder::Length() const { return completedBytes_ + (chunks_.empty() ? 0 : chunks_.back().used); }

std::string ChunkedTextBuilder::Join() const {
  std::string out;
  out.reserve((size_t)Length());
  for (const Chunk& c : chunks_) out.append(c.data, (size_t)c.used);
  return out;
}

bool IsHttpUrl(const std::string& url) {
  size_t begin = 0, end = 0;
  if (!Authority(url, &begin, &end)) return false;
  const size_t at = UserInfoEnd(url, begin, end);
  return (at == std::string::npos ? begin : at + 1) < end;
}

std::string UrlUserInfo(const std::string& url) {
  size_t begin = 0, end = 0;
  if (!Authority(url, &begin, &end)) return std::string();
  const size_t at = UserInfoEnd(url, begin, end);
  // The '@' is left out of the result; UrlWithUserInfo adds its own.
  return at == std::string::npos ? std::string() : url.substr(begin, at - begin);
}

std::string UrlWithoutUserInfo(const std::string& url) {
  size_t begin = 0, end = 0;
  if (!Authority(url, &begin, &end)) return url;
  const size_t at = UserInfoEnd(url, begin, end);
  return at == std::string::npos ? url : url.substr(0, begin) + url.substr(at + 1);
}

std::string RedactUrlUserInfo(const std::string& url) {
  size_t begin = 0, end = 0;
  if (!Authority(url, &begin, &end)) return url;
  const size_t at = UserInfoEnd(url, begin, end);
  return at == std::string::npos ? url : url.substr(0, begin) + "***" + url.substr(at);
}

std::string UrlWithUserInfo(const std::string& url, const std::string& userInfo) {
  size_t begin = 0, end = 0;
  if (userInfo.empty() || !Authority(url, &begin, &end)) return url;
  // Old user information is removed first, so the new one replaces it. The cut lies behind begin,
  // which therefore stays valid for the bare URL.
  const std::string bare = UrlWithoutUserInfo(url);
  return bare.substr(0, begin) + userInfo + "@" + bare.substr(begin);
}

std::string PercentEncodePathSegment(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  // A segment of dots alone would climb the path.
  const bool onlyDots = text.find_first_not_of('.') == std::string::npos;
  std::string out;
  for (unsigned char c : text) {
    // With dots alone each dot is encoded as well: ".." becomes "%2E%2E", while "a.b" stays as it
    // is.
    const bool unreserved = !onlyDots && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~');
    if (unreserved) {
      out += (char)c;
    } else {
      out += '%';
      // The high half of the byte comes first: 0xE9 gives "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
