// The loopback HTTP server that tests of both WinINet and its callers use, driven with raw sockets
// so that what it records is checked against bytes we wrote ourselves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "wincompat/http_testing.h"

namespace wt = wincompat::testing;
using namespace std::chrono_literals;

namespace {

// Returns a connected socket that the caller must close, or -1 when the connection is refused; the
// tests use the negative value to prove that nothing listens on a port.
int Connect(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a connection closed by the peer into a failed check instead of a SIGPIPE that
// would end the process.
void SendText(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

// Everything the server sends until it closes (or 60 s pass without a byte).
std::string ReadToClose(int fd) {
  std::string out;
  char buf[4096];
  for (int rounds = 0; rounds < 10000; ++rounds) {
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout ends the loop just like a close does, so the caller simply gets the bytes received
    // so far.
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  return out;
}

}  // namespace

TEST(LoopbackHttpServer, RecordsTheRequestAsSentAndAnswersWithTheSetReply) {
  wt::LoopbackHttpServer server;
  server.SetReply({wt::HttpReply::Action::Answer, 429, "", {{"Retry-After", "7"}}, "slow down"});
  EXPECT_EQ(server.Url("/v1/events"), "http://127.0.0.1:" + std::to_string(server.Port()) + "/v1/events");
  int fd = Connect(server.Port());
  ASSERT_GE(fd, 0);
  // A folded line (leading space) joins the header before it; chunked bodies are decoded.
  SendText(fd,
           "POST /a/b?x=1 HTTP/1.1\r\nHost: here\r\nContent-Type: application/json\r\n Accept: */*\r\n"
           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\n\r\n\r\n0\r\n\r\n");
  // Reading to the close works because the server ends the connection after its reply.
  const std::string reply = ReadToClose(fd);
  close(fd);
  EXPECT_EQ(reply,
            "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 7\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
            "slow down");
  ASSERT_TRUE(server.WaitForRequests(1, 60s));
  const wt::HttpRequestRecord r = server.Requests().at(0);
  EXPECT_EQ(r.requestLine, "POST /a/b?x=1 HTTP/1.1");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a/b?x=1");
  // The raw text keeps the folded line as sent, while the parsed list joins it with one space.
  // That leaves three headers and no separate Accept.
  EXPECT_EQ(r.rawHeaders,
            "Host: here\r\nContent-Type: application/json\r\n Accept: */*\r\nTransfer-Encoding: chunked\r\n");
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[1].first, "Content-Type");
  EXPECT_EQ(r.headers[1].second, "application/json Accept: */*");
  EXPECT_EQ(r.HeaderCount("accept"), 0u);
  // Chunks of 3 and 2 bytes. The second consists of CR LF, so data has to be taken by its stated
  // size and not by looking for line ends.
  EXPECT_EQ(r.body, "abc\r\n");
}

TEST(LoopbackHttpServer, HandlerRepliesCloseAndStallPerRequest) {
  wt::LoopbackHttpServer server([](const wt::HttpRequestRecord& r) {
    wt::HttpReply reply;
    if (r.target == "/close") reply.action = wt::HttpReply::Action::Close;
    if (r.target == "/stall") reply.action = wt::HttpReply::Action::Stall;
    if (r.target == "/nothing") reply.status = 204;
    // The request body is echoed for /nothing as well, but a 204 reply must go out without body or
    // Content-Length.
    reply.body = r.body;
    return reply;
  });
  auto exchange = [&](const std::string& request) {
    int fd = Connect(server.Port());
    EXPECT_GE(fd, 0);
    SendText(fd, request);
    std::string reply = ReadToClose(fd);
    close(fd);
    return reply;
  };
  EXPECT_EQ(exchange("PUT /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
  EXPECT_EQ(exchange("POST /nothing HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(exchange("GET /close HTTP/1.1\r\n\r\n"), "");
  // The request line has no HTTP version. Only the start of the status line is compared.
  EXPECT_EQ(exchange("GET /bad\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);

  // A stalled connection stays open, unanswered, until Stop lets it go.
  int fd = Connect(server.Port());
  ASSERT_GE(fd, 0);
  SendText(fd, "GET /stall HTTP/1.1\r\n\r\n");
  // Echo, nothing, close and stall make four. Waiting ensures the server has taken in the stalled
  // request before the poll below.
  ASSERT_TRUE(server.WaitForRequests(4, 60s));
  struct pollfd p = {fd, POLLIN, 0};
  // A zero timeout asks about this moment only: neither data nor a close has arrived.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  server.Stop();
  // A second Stop must do no harm.
  server.Stop();
  EXPECT_EQ(ReadToClose(fd), "");
  close(fd);
  EXPECT_EQ(server.Requests().size(), 4u);  // the malformed request is not recorded
  EXPECT_LT(Connect(server.Port()), 0);
}

TEST(LoopbackHttpServer, UnusedPortRefusesConnections) {
  EXPECT_LT(Connect(wt::UnusedLoopbackPort()), 0);
  // Repeated calls must agree on the port, so a test can ask again instead of storing it.
  EXPECT_EQ(wt::UnusedLoopbackPort(), wt::UnusedLoopbackPort());
}
