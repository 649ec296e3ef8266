// A loopback HTTP/1.1 server for tests of code that talks HTTP (through WinINet or otherwise):
// it records every request as it arrived and answers with a reply the test chooses, or stalls, or
// closes the connection without a word. Plain sockets on 127.0.0.1, one thread of its own; every
// wait in it is bounded, and it stops by itself when destroyed (or at the latest after ten minutes).
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wincompat::testing {

struct HttpRequestRecord {
  std::string requestLine;  // "POST /path HTTP/1.1"
  std::string method, target;
  // The header lines as received, each with its CRLF, without the request line and without the
  // empty line that ends the block.
  std::string rawHeaders;
  // In order, names as sent; a continuation line (one starting with a space or tab) is joined to
  // the value before it with one space, as HTTP/1.1 readers unfold it.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // by Content-Length (or chunked, decoded)

  // The value of the first header of that name (letter case ignored), "" when there is none.
  std::string Header(const std::string& name) const;
  // How many headers of that name (letter case ignored) came.
  size_t HeaderCount(const std::string& name) const;
};

struct HttpReply {
  enum class Action { Answer, Stall, Close };
  Action action = Action::Answer;  // Stall: read the request, never answer; Close: close without reply
  int status = 200;
  std::string reason;  // "" = the standard phrase
  // Sent as given; Content-Length (except for 1xx, 204 and 304) and "Connection: close" are added
  // when absent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class LoopbackHttpServer {  // 127.0.0.1, random port, own thread, stops by itself in the destructor
 public:
  // The handler runs on the server's thread, once per request; without one every request gets the
  // reply of SetReply (at first a plain 200).
  explicit LoopbackHttpServer(std::function<HttpReply(const HttpRequestRecord&)> handler = {});
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  unsigned short Port() const;
  std::string Url(const std::string& path = "/") const;  // "http://127.0.0.1:<port><path>"
  void SetReply(HttpReply reply);  // the reply to every later request (when no handler was given)
  std::vector<HttpRequestRecord> Requests() const;
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  void Stop();  // idempotent; releases stalled connections

 private:
  void Run();

  std::function<HttpReply(const HttpRequestRecord&)> handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  unsigned short port_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  HttpReply reply_;
  std::vector<HttpRequestRecord> requests_;
  std::mutex stopLock_;
  bool stopped_ = false;
  std::thread thread_;
};

unsigned short UnusedLoopbackPort();  // a port nothing listens on (for refused-connection tests)

}  // namespace wincompat::testing
