// The loopback HTTP server of wincompat/http_testing.h: one poll loop over the listening socket,
// a wake-up descriptor and the open connections. Each connection is read until one whole request
// is in, which is recorded and answered (then closed), held open unanswered, or closed at once.
#include "wincompat/http_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace wincompat::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxConnections = 64;           // more at once are closed on arrival
constexpr size_t kMaxRequestBytes = 64u << 20;   // a larger request closes its connection
constexpr auto kReadLimit = std::chrono::seconds(60);   // a request must be in by then
constexpr auto kWriteLimit = std::chrono::seconds(30);  // a reply must be out by then
constexpr auto kLifetime = std::chrono::minutes(10);    // the server stops by itself after this
// Upper bound on one poll, so the loop looks at its lifetime and the read deadlines at least once
// a second even when no descriptor is ready.
constexpr int kMaxPollMs = 1000;

// The sizes are compared first because strncasecmp is bounded by the length of `a` alone; without
// that check "Content" would match "Content-Length".
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips spaces and tabs only. For a string of nothing but blanks, b reaches e and the result is
// empty.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Used when a reply leaves its reason empty. A status outside the table still gets a word, so the
// status line keeps its three parts.
const char* StandardReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// Outcome of looking at the bytes received so far.
enum class Parse { NeedMore, Done, Bad };

// Decodes a chunked body starting at `pos`; Done with the body and the end offset once the last
// chunk and its trailer are in.
Parse DecodeChunked(const std::string& in, size_t pos, std::string* body, size_t* end) {
  body->clear();
  for (size_t chunks = 0; chunks < in.size() + 1; ++chunks) {  // each round consumes bytes
    size_t eol = in.find("\r\n", pos);
    // The size line itself may be cut off by the end of the received data, so this is not an error
    // yet.
    if (eol == std::string::npos) return Parse::NeedMore;
    const std::string sizeText = in.substr(pos, eol - pos);
    char* stop = nullptr;
    errno = 0;
    // strtoull stops at the first character that is not a hex digit, so a chunk extension is
    // ignored: "1a;x=y" reads as 26. It sets errno only on failure, hence the reset just before.
    unsigned long long size = strtoull(sizeText.c_str(), &stop, 16);
    // The cap on size also keeps the sums with pos below from wrapping around.
    if (stop == sizeText.c_str() || errno != 0 || size > kMaxRequestBytes) return Parse::Bad;
    pos = eol + 2;
    if (size == 0) {
      // Trailer lines up to an empty line.
      for (size_t lines = 0; lines < in.size() + 1; ++lines) {
        size_t t = in.find("\r\n", pos);
        if (t == std::string::npos) return Parse::NeedMore;
        // An empty line ends the trailer. For "3\r\nabc\r\n0\r\n\r\n" the second size line ends at
        // offset 9, pos becomes 11, the next line break is found at 11 as well, and the end offset
        // is 13.
        if (t == pos) {
          *end = t + 2;
          return Parse::Done;
        }
        pos = t + 2;
      }
      return Parse::Bad;
    }
    // The 2 is the line break that follows the chunk data; it must have arrived before it can be
    // checked.
    if (in.size() < pos + size + 2) return Parse::NeedMore;
    if (in.compare(pos + size, 2, "\r\n") != 0) return Parse::Bad;
    body->append(in, pos, size);
    pos += size + 2;
  }
  return Parse::Bad;
}

// Reads one request from the bytes received so far.
Parse ParseRequest(const std::string& in, HttpRequestRecord* r, bool* expectsContinue) {
  // Parsing starts again at the first byte on every call and keeps nothing between calls, so the
  // caller has to pass everything received so far.
  const size_t headEnd = in.find("\r\n\r\n");
  // While the head is incomplete there is no declared length to test, so the limit is applied to
  // the raw byte count.
  if (headEnd == std::string::npos) return in.size() > kMaxRequestBytes ? Parse::Bad : Parse::NeedMore;
  // This search cannot fail, because the blank line found above begins with the same line break.
  // With no headers both offsets are equal.
  const size_t lineEnd = in.find("\r\n");
  r->requestLine = in.substr(0, lineEnd);
  const size_t sp1 = r->requestLine.find(' ');
  // If the first space is missing, sp1 + 1 would wrap to 0 and search from the start, so that case
  // is kept apart. In "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the target "/a".
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : r->requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return Parse::Bad;
  r->method = r->requestLine.substr(0, sp1);
  r->target = r->requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // The length includes the line break of the last header line, so every line in rawHeaders ends
  // with one and the search in the loop below always finds it.
  r->rawHeaders = lineEnd == headEnd ? std::string() : in.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2));
  r->headers.clear();
  size_t pos = 0;
  while (pos < r->rawHeaders.size()) {
    size_t eol = r->rawHeaders.find("\r\n", pos);
    const std::string line = r->rawHeaders.substr(pos, eol - pos);
    pos = eol + 2;
    // A line that starts with a blank continues the previous header, and its text is joined on
    // with a single space. On the first line there is nothing to continue, so it goes through the
    // colon check like any other.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !r->headers.empty()) {
      std::string& value = r->headers.back().second;
      const std::string more = Trim(line);
      value += value.empty() ? more : " " + more;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return Parse::Bad;
    // Splitting at the first colon keeps later ones in the value: "Host: a:80" yields "a:80". The
    // value is trimmed, the name is kept exactly as sent.
    r->headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  *expectsContinue = SameName(r->Header("Expect"), "100-continue");
  // The Expect result is stored before the body is examined, so a NeedMore from here on still
  // tells the caller that the peer may be waiting for "100 Continue".
  const size_t bodyStart = headEnd + 4;
  // Chunked coding is tested first, so a Content-Length sent along with it has no effect.
  if (r->HeaderCount("Transfer-Encoding") && r->Header("Transfer-Encoding").find("chunked") != std::string::npos) {
    size_t end = 0;
    return DecodeChunked(in, bodyStart, &r->body, &end);
  }
  unsigned long long length = 0;
  if (r->HeaderCount("Content-Length")) {
    const std::string text = r->Header("Content-Length");
    char* stop = nullptr;
    errno = 0;
    length = strtoull(text.c_str(), &stop, 10);
    // Rejects an empty value, trailing text such as "12x", overflow and anything over the limit.
    // The limit also keeps bodyStart + length from wrapping.
    if (text.empty() || *stop != '\0' || errno != 0 || length > kMaxRequestBytes) return Parse::Bad;
  }
  // Without a Content-Length the length is 0 and the request is complete as soon as its head is.
  // Bytes beyond the declared length do not enter the body.
  if (in.size() < bodyStart + length) return Parse::NeedMore;
  r->body = in.substr(bodyStart, length);
  return Parse::Done;
}

// Builds the complete reply as one string. With `head` set the body is left out, but
// Content-Length still gives its size, as a reply to HEAD should.
std::string ReplyText(const HttpReply& reply, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    (reply.reason.empty() ? StandardReason(reply.status) : reply.reason) + "\r\n";
  bool hasLength = false, hasConnection = false;
  for (const auto& h : reply.headers) {
    out += h.first + ": " + h.second + "\r\n";
    // A length or connection header supplied by the reply replaces the automatic one and is sent
    // as given, even if the length differs from the body.
    hasLength = hasLength || SameName(h.first, "Content-Length");
    hasConnection = hasConnection || SameName(h.first, "Connection");
  }
  // HTTP gives 1xx, 204 and 304 replies no body, so for them neither the body nor an automatic
  // length is written.
  const bool bodiless = (reply.status >= 100 && reply.status < 200) || reply.status == 204 || reply.status == 304;
  if (!hasLength && !bodiless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (!hasConnection) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head && !bodiless) out += reply.body;
  return out;
}

// Sends all of `text` on a non-blocking socket, waiting for room at most until `deadline`.
void SendAll(int fd, const std::string& text, Clock::time_point deadline) {
  size_t done = 0;
  // The round count bounds the loop in addition to the deadline.
  for (int rounds = 0; done < text.size() && rounds < 100000; ++rounds) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could end
    // the whole test process.
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += (size_t)n;
      continue;
    }
    // A full socket buffer or an interruption goes on to the wait below. Any other error drops the
    // rest of the text, and the caller is not told.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    struct pollfd p = {fd, POLLOUT, 0};
    // The result is not needed, because the next send shows whether there is room. This wait
    // blocks the server thread, so other connections are not served meanwhile.
    poll(&p, 1, (int)std::min<long long>(left, kMaxPollMs));
  }
}

// State of one accepted socket. The descriptor is a plain int without a destructor, so whoever
// drops a Connection has to close it first.
struct Connection {
  int fd = -1;
  std::string in;
  // Set once on accept and not extended by arriving data, so it limits the time for the whole
  // request, not the gap between two reads.
  Clock::time_point deadline;
  bool stalled = false;       // answered with silence: held open until the peer or Stop ends it
  bool sentContinue = false;  // "100 Continue" already sent for an Expect header
};

// Converts a duration to a poll timeout between 0 and 1000. A deadline already past must become 0,
// since a negative timeout makes poll wait without limit; 2.5 s becomes 1000.
int ToMs(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms > kMaxPollMs ? kMaxPollMs : (int)ms;
}

}  // namespace

// Returns the first header of that name, ignoring case. A missing header and an empty one both
// give an empty string; HeaderCount tells them apart.
std::string HttpRequestRecord::Header(const std::string& name) const {
  for (const auto& h : headers)
    if (SameName(h.first, name)) return h.second;
  return std::string();
}

size_t HttpRequestRecord::HeaderCount(const std::string& name) const {
  size_t n = 0;
  for (const auto& h : headers) n += SameName(h.first, name) ? 1 : 0;
  return n;
}

LoopbackHttpServer::LoopbackHttpServer(std::function<HttpReply(const HttpRequestRecord&)> handler)
    : handler_(std::move(handler)) {
  // The listening socket is non-blocking so that the accept loop in Run ends with an error once no
  // connection is pending, instead of hanging.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listenFd_ < 0 || wakeFd_ < 0) {
    perror("LoopbackHttpServer: socket");
    abort();
  }
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into the same
  // structure.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(listenFd_, (struct sockaddr*)&a, sizeof a) != 0 || listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, (struct sockaddr*)&a, &len) != 0) {
    perror("LoopbackHttpServer: bind");
    abort();
  }
  port_ = ntohs(a.sin_port);
  // Started last, because Run uses both descriptors. The socket is already listening, so a client
  // may connect as soon as the constructor returns.
  thread_ = std::thread([this] { Run(); });
}

// Stop has to come first: it joins the thread, and closing the descriptors while Run still polls
// them could hit numbers reused for something else.
LoopbackHttpServer::~LoopbackHttpServer() {
  Stop();
  close(listenFd_);
  close(wakeFd_);
}

unsigned short LoopbackHttpServer::Port() const { return port_; }

std::string LoopbackHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Applies to requests recorded from now on, because Run copies the reply under the same lock. When
// a handler is set, its result is used instead.
void LoopbackHttpServer::SetReply(HttpReply reply) {
  std::lock_guard<std::mutex> g(lock_);
  reply_ = std::move(reply);
}

// Returns a copy made under the lock, so the caller can walk it while further requests arrive.
std::vector<HttpRequestRecord> LoopbackHttpServer::Requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

// Counts every request recorded since construction, not just new ones, so it returns true at once
// if the count is already reached. A request is recorded before it is answered, so its reply may
// still be on the way.
bool LoopbackHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(lock_);
  return arrived_.wait_for(g, timeout, [&] { return requests_.size() >= count; });
}

void LoopbackHttpServer::Stop() {
  std::lock_guard<std::mutex> g(stopLock_);
  if (!stopped_) {
    stopped_ = true;
    // Run does not read the eventfd, so this single write leaves it readable and the loop sees it
    // at its next poll, even when Stop is called from inside the handler.
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) perror("LoopbackHttpServer: wake");
  }
  // From the handler (the server's own thread) the loop ends after this request; the destructor
  // joins it.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// The connection list belongs to this thread alone and needs no lock; requests_ and reply_ are
// shared and guarded by lock_. The handler runs here too, so a slow one holds up every other
// connection.
void LoopbackHttpServer::Run() {
  std::vector<std::unique_ptr<Connection>> conns;
  const auto endOfLife = Clock::now() + kLifetime;
  auto closeAt = [&](size_t i) {
    close(conns[i]->fd);
    conns.erase(conns.begin() + (long)i);
  };
  while (Clock::now() < endOfLife) {
    // Rebuilt each round in a fixed order: the wake-up descriptor at 0, the listening socket at 1,
    // connection i at i + 2.
    std::vector<struct pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    Clock::time_point next = endOfLife;
    for (const auto& c : conns) {
      fds.push_back({c->fd, POLLIN, 0});
      // A stalled connection has no deadline, so it does not shorten the wait.
      if (!c->stalled && c->deadline < next) next = c->deadline;
    }
    const int ready = poll(fds.data(), fds.size(), ToMs(next - Clock::now()));
    // After an interrupted poll all revents are still the zeros set above, so the round only
    // checks deadlines.
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents) break;  // Stop
    const auto now = Clock::now();
    // Connections first (their indices match fds from 2 on), newest last so erasing is safe.
    for (size_t i = conns.size(); i-- > 0;) {
      Connection& c = *conns[i];
      const short ev = fds[i + 2].revents;
      if (!ev) {
        if (!c.stalled && now >= c.deadline) closeAt(i);
        continue;
      }
      char buf[16384];
      // Takes at most one buffer per round. If more is waiting, the next poll returns immediately.
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closeAt(i);  // the peer went away (also ends a stalled connection)
        continue;
      }
      if (n < 0 || c.stalled) continue;  // a stalled connection's further bytes are dropped
      c.in.append(buf, (size_t)n);
      HttpRequestRecord record;
      bool expectsContinue = false;
      const Parse p = ParseRequest(c.in, &record, &expectsContinue);
      if (p == Parse::Bad) {
        SendAll(c.fd, ReplyText(HttpReply{HttpReply::Action::Answer, 400, "", {}, ""}, false),
                now + kWriteLimit);
        closeAt(i);
        continue;
      }
      if (p == Parse::NeedMore) {
        // A client that sent Expect may hold back its body until it sees this interim reply. The
        // flag keeps it to one per connection, although the head is parsed again after each read.
        if (expectsContinue && !c.sentContinue) {
          c.sentContinue = true;
          SendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n", now + kWriteLimit);
        }
        continue;
      }
      HttpReply reply;
      {
        // The lock ends before the handler is called, so the handler can itself use Requests or
        // SetReply without blocking on it.
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(record);
        reply = reply_;
      }
      arrived_.notify_all();
      if (handler_) {
        // An exception that left the thread function would terminate the process, so it is turned
        // into a 500 reply.
        try {
          reply = handler_(record);
        } catch (...) {
          reply = HttpReply{HttpReply::Action::Answer, 500, "", {}, "handler threw"};
        }
      }
      if (reply.action == HttpReply::Action::Stall) {
        c.stalled = true;
        continue;
      }
      // The write limit counts from a fresh clock reading because the handler may have taken a
      // while. An action that is neither Stall nor Answer closes the connection without sending a
      // byte.
      if (reply.action == HttpReply::Action::Answer)
        SendAll(c.fd, ReplyText(reply, record.method == "HEAD"), Clock::now() + kWriteLimit);
      closeAt(i);
    }
    // Accepting comes after the connection loop because new entries have no slot in this round's
    // fds. At most 16 are taken per round; the rest stay queued and make the next poll return.
    if (fds[1].revents & POLLIN) {
      for (int accepted = 0; accepted < 16; ++accepted) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        // Stalled connections count towards this limit as well, as they stay in the list.
        if (conns.size() >= kMaxConnections) {
          close(fd);
          continue;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->deadline = Clock::now() + kReadLimit;
        conns.push_back(std::move(c));
      }
    }
  }
  // Reached by Stop, by the end of the lifetime and by a poll error; it also releases peers still
  // held by a stalled connection.
  for (auto& c : conns) close(c->fd);
  // A server that ended by its lifetime refuses later connections too.
  shutdown(listenFd_, SHUT_RDWR);
}

// The port is chosen on the first call, by leaving sin_port zero, and each later call returns the
// same one. Initialization of a local static is thread-safe, so concurrent first calls agree.
unsigned short UnusedLoopbackPort() {
  // A socket bound but never listening: the port stays taken for the whole process, and every
  // connection to it is refused.
  static const unsigned short port = [] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (struct sockaddr*)&a, &len) != 0) {
      perror("UnusedLoopbackPort");
      abort();
    }
    return ntohs(a.sin_port);  // fd stays open on purpose
  }();
  return port;
}

}  // namespace wincompat::testing
