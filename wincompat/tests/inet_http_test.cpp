// WinINet over libcurl against loopback servers: what goes on the wire, status codes, WinINet's
// error codes for refused, stalled and closed connections and for certificates, and misuse.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "wincompat/http_testing.h"
#include "wincompat/inet_testing.h"
#include "wincompat/testing.h"
#include "windows.h"
#include "wininet.h"

extern char** environ;

namespace wt = wincompat::testing;
using namespace std::chrono_literals;

namespace {

const DWORD kPostFlags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI;

// One POST as the crash handler makes it; the handles stay open for the test's queries.
struct Post {
  HINTERNET session = nullptr, connection = nullptr, request = nullptr;
  BOOL sent = FALSE;
  DWORD error = 0;

  Post(const char* host, INTERNET_PORT port, const char* path, const std::string& headers, const std::string& body,
       DWORD flags = kPostFlags, DWORD receiveTimeoutMs = 0) {
    session = InternetOpenA("OvrixCrashHandler", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (receiveTimeoutMs)
      InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveTimeoutMs, sizeof receiveTimeoutMs);
    connection = InternetConnectA(session, host, port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    request = HttpOpenRequestA(connection, "POST", path, "HTTP/1.1", nullptr, nullptr, flags, 0);
    sent = HttpSendRequestA(request, headers.c_str(), (DWORD)headers.size(), (LPVOID)body.data(), (DWORD)body.size());
    error = sent ? 0 : GetLastError();
  }
  ~Post() {
    if (request) InternetCloseHandle(request);
    if (connection) InternetCloseHandle(connection);
    if (session) InternetCloseHandle(session);
  }
  DWORD Status() const {
    DWORD status = 0, size = sizeof status, index = 0;
    if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, &index)) return 0;
    EXPECT_EQ(index, 0u);
    return status;
  }
  std::string Text(DWORD level, const char* custom = nullptr) const {
    char buf[512] = {};
    if (custom) snprintf(buf, sizeof buf, "%s", custom);
    DWORD size = sizeof buf;
    if (!HttpQueryInfoA(request, level, buf, &size, nullptr)) return "<" + std::to_string(GetLastError()) + ">";
    return std::string(buf, size);
  }
  std::string Body() const {
    std::string out;
    char buf[7];
    DWORD n = 0;
    for (int i = 0; i < 100000 && InternetReadFile(request, buf, sizeof buf, &n) && n; ++i) out.append(buf, n);
    return out;
  }
};

TEST(InetHttp, TheRequestOnTheWireIsTheCallersHeadersAndBody) {
  std::string binary(3000, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = (char)(i * 7 + 3);
  const struct {
    std::string headers, body, contentLength;
  } cases[] = {
      // The caller's own Content-Length is the only one; no Expect for a body over 1 KiB.
      {"Content-Type: multipart/form-data; boundary=----------V2ymHFg03ehbqgZCaKO6jy\r\nContent-Length: 3000\r\n",
       binary, "3000"},
      // A line starting with a space goes out as written (it folds into the line before).
      {"Content-Type: application/json\r\n Accept: */*\r\n", "{\"common\":{}}\n{}", "16"},
      // Without one, Content-Length is added; no Content-Type or Accept is invented.
      {"", "abc", "3"},
  };
  for (const auto& c : cases) {
    wt::LoopbackHttpServer server;
    Post post("127.0.0.1", server.Port(), "/api/v2/projects/p%20q/reports", c.headers, c.body);
    ASSERT_TRUE(post.sent) << post.error;
    ASSERT_EQ(server.Requests().size(), 1u);
    const wt::HttpRequestRecord r = server.Requests()[0];
    EXPECT_EQ(r.requestLine, "POST /api/v2/projects/p%20q/reports HTTP/1.1");
    EXPECT_NE(r.rawHeaders.find(c.headers), std::string::npos) << r.rawHeaders;
    EXPECT_EQ(r.HeaderCount("Content-Length"), 1u);
    EXPECT_EQ(r.Header("Content-Length"), c.contentLength);
    EXPECT_EQ(r.HeaderCount("Expect"), 0u);
    EXPECT_EQ(r.HeaderCount("Cookie"), 0u);
    EXPECT_EQ(r.HeaderCount("Accept"), 0u);
    EXPECT_EQ(r.HeaderCount("Content-Type"), c.headers.empty() ? 0u : 1u);
    EXPECT_EQ(r.Header("User-Agent"), "OvrixCrashHandler");
    EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(InetHttp, StatusCodesAndAnswersAsTheServerGaveThem) {
  const struct {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  } cases[] = {
      {200, {}, "fine"},
      {204, {}, ""},
      {302, {{"Location", "/elsewhere"}}, ""},
      {429, {{"Retry-After", "30"}}, ""},
      {500, {{"Content-Type", "text/plain"}}, "it broke down"},
  };
  for (const auto& c : cases) {
    wt::LoopbackHttpServer server;
    server.SetReply({wt::HttpReply::Action::Answer, c.status, "", c.headers, c.body});
    Post post("127.0.0.1", server.Port(), "/v1/events", "Content-Type: application/json\r\n", "{}");
    ASSERT_TRUE(post.sent) << c.status << ": " << post.error;
    EXPECT_EQ(post.Status(), (DWORD)c.status);
    EXPECT_EQ(post.Body(), c.body);
    for (const auto& h : c.headers) EXPECT_EQ(post.Text(HTTP_QUERY_CUSTOM, h.first.c_str()), h.second);
    EXPECT_EQ(post.Text(HTTP_QUERY_CUSTOM, "X-Missing"), "<" + std::to_string(ERROR_HTTP_HEADER_NOT_FOUND) + ">");
    EXPECT_EQ(server.Requests().size(), 1u) << "a redirect is not followed";
  }
  wt::LoopbackHttpServer server;
  server.SetReply({wt::HttpReply::Action::Answer, 302, "Gone Over There", {{"Location", "/x"}}, ""});
  Post post("127.0.0.1", server.Port(), "/", "", "");
  ASSERT_TRUE(post.sent);
  EXPECT_EQ(post.Text(HTTP_QUERY_STATUS_TEXT), "Gone Over There");
  EXPECT_EQ(post.Text(HTTP_QUERY_LOCATION), "/x");
  EXPECT_EQ(post.Text(HTTP_QUERY_RAW_HEADERS_CRLF).rfind("HTTP/1.1 302 Gone Over There\r\nLocation: /x\r\n", 0), 0u);
  EXPECT_EQ(post.Text(HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER).size(), sizeof(DWORD));
}

TEST(InetHttp, FailedConnectionsGiveWinInetsCodesAtTheSend) {
  {
    Post post("127.0.0.1", wt::UnusedLoopbackPort(), "/", "", "x");
    EXPECT_NE(post.connection, nullptr) << "connecting sends nothing yet";
    EXPECT_FALSE(post.sent);
    EXPECT_EQ(post.error, (DWORD)ERROR_INTERNET_CANNOT_CONNECT);
  }
  {
    wt::LoopbackHttpServer server;
    server.SetReply({wt::HttpReply::Action::Stall, 200, "", {}, ""});
    Post post("127.0.0.1", server.Port(), "/", "", "x", kPostFlags, 300);
    EXPECT_FALSE(post.sent);
    EXPECT_EQ(post.error, (DWORD)ERROR_INTERNET_TIMEOUT);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  {
    wt::LoopbackHttpServer server;
    server.SetReply({wt::HttpReply::Action::Close, 200, "", {}, ""});
    Post post("127.0.0.1", server.Port(), "/", "", "x");
    EXPECT_FALSE(post.sent);
    EXPECT_EQ(post.error, (DWORD)ERROR_INTERNET_CONNECTION_ABORTED);
    SetLastError(0);
    DWORD status = 0, size = sizeof status;
    EXPECT_FALSE(HttpQueryInfoA(post.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
  }
}

TEST(InetHttp, CredentialsAnswerTheServersChallenge) {
  wt::LoopbackHttpServer server([](const wt::HttpRequestRecord& r) {
    wt::HttpReply reply;
    if (r.Header("Authorization") != "Basic dXNlcjpzZWNyZXQ=") {
      reply.status = 401;
      reply.headers = {{"WWW-Authenticate", "Basic realm=\"reports\""}};
    }
    return reply;
  });
  HINTERNET session = InternetOpenA("agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  HINTERNET connection =
      InternetConnectA(session, "127.0.0.1", server.Port(), "user", "secret", INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET request = HttpOpenRequestA(connection, "POST", "/r", nullptr, nullptr, nullptr, kPostFlags, 0);
  ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, (LPVOID) "body", 4)) << GetLastError();
  DWORD status = 0, size = sizeof status;
  EXPECT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
  EXPECT_EQ(status, 200u);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].HeaderCount("Authorization"), 0u) << "credentials wait for a challenge";
  EXPECT_EQ(requests[1].body, "body");
  InternetCloseHandle(request);
  InternetCloseHandle(connection);
  InternetCloseHandle(session);
}

TEST(InetHttp, ClosingTheRequestEndsASendOnAnotherThread) {
  wt::LoopbackHttpServer server;
  server.SetReply({wt::HttpReply::Action::Stall, 200, "", {}, ""});
  HINTERNET session = InternetOpenA("agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  HINTERNET connection =
      InternetConnectA(session, "127.0.0.1", server.Port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET request = HttpOpenRequestA(connection, "POST", "/", nullptr, nullptr, nullptr, kPostFlags, 0);
  std::thread closer([&] {
    if (server.WaitForRequests(1, 60s)) InternetCloseHandle(request);
  });
  EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, (LPVOID) "x", 1));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_OPERATION_CANCELLED);
  closer.join();
  InternetCloseHandle(connection);
  InternetCloseHandle(session);
}

TEST(InetHttp, MisuseAndInjectedFailures) {
  wt::Reset();
  SetLastError(0);
  EXPECT_EQ(InternetConnectA(nullptr, "127.0.0.1", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  HINTERNET session = InternetOpenA("agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(InternetConnectA(session, "", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(HttpSendRequestA(session, nullptr, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  HINTERNET connection = InternetConnectA(session, "127.0.0.1", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET request = HttpOpenRequestA(connection, "POST", "/", nullptr, nullptr, nullptr, kPostFlags, 0);
  ASSERT_NE(request, nullptr);
  DWORD status = 0, size = sizeof status;
  EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  EXPECT_FALSE(HttpSendRequestA(request, "no colon here\r\n", (DWORD)-1, nullptr, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_HTTP_INVALID_HEADER);

  DWORD ms = 1234, length = 2;
  EXPECT_FALSE(InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, 2));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_BAD_OPTION_LENGTH);
  EXPECT_FALSE(InternetSetOptionA(session, 9999, &ms, sizeof ms));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INVALID_OPTION);
  EXPECT_TRUE(InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms));
  DWORD back = 0;
  EXPECT_FALSE(InternetQueryOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &back, &length));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, sizeof(DWORD));
  EXPECT_TRUE(InternetQueryOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &back, &length));
  EXPECT_EQ(back, 1234u);
  EXPECT_TRUE(InternetQueryOptionA(request, INTERNET_OPTION_CONNECT_TIMEOUT, &back, &length));
  EXPECT_EQ(back, 60000u) << "WinINet's default";

  wt::FailCall("HttpSendRequestA", 1, ERROR_INTERNET_NAME_NOT_RESOLVED);
  EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_NAME_NOT_RESOLVED);
  wt::FailCall("InternetOpenA", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(InternetOpenA("agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);

  const int64_t before = wt::LiveObjects("handle");
  EXPECT_TRUE(InternetCloseHandle(request));
  EXPECT_TRUE(InternetCloseHandle(connection));
  EXPECT_TRUE(InternetCloseHandle(session));
  EXPECT_EQ(wt::LiveObjects("handle"), before - 3);
  EXPECT_FALSE(InternetCloseHandle(session));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(InetCrackUrl, PartsPortsAndBadInput) {
  const struct {
    const char* url;
    DWORD error;  // 0: cracks
    INTERNET_SCHEME scheme;
    const char *schemeText, *host, *user, *password, *path, *extra;
    INTERNET_PORT port;
  } cases[] = {
      {"https://crash.example.com/api/v2/projects/abc/reports", 0, INTERNET_SCHEME_HTTPS, "https",
       "crash.example.com", "", "", "/api/v2/projects/abc/reports", "", 443},
      {"http://127.0.0.1:8080/v1/events?x=1#top", 0, INTERNET_SCHEME_HTTP, "http", "127.0.0.1", "", "", "/v1/events",
       "?x=1#top", 8080},
      {"HTTP://user:p%40ss@host:81/p", 0, INTERNET_SCHEME_HTTP, "HTTP", "host", "user", "p%40ss", "/p", "", 81},
      {"http://only@host", 0, INTERNET_SCHEME_HTTP, "http", "host", "only", "", "", "", 80},
      {"http://[::1]:9/", 0, INTERNET_SCHEME_HTTP, "http", "[::1]", "", "", "/", "", 9},
      {"http://host:/", 0, INTERNET_SCHEME_HTTP, "http", "host", "", "", "/", "", 80},
      {"ftp://files/a", 0, INTERNET_SCHEME_FTP, "ftp", "files", "", "", "/a", "", 21},
      {"http://host:65536/", ERROR_INTERNET_INVALID_URL},
      {"http://host:8x/", ERROR_INTERNET_INVALID_URL},
      {"http:///path", ERROR_INTERNET_INVALID_URL},
      {"http:host/path", ERROR_INTERNET_INVALID_URL},
      {"http://bad host/", ERROR_INTERNET_INVALID_URL},
      {"no scheme here", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {"", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {"://host/", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
  };
  auto text = [](LPSTR p, DWORD n) { return p ? std::string(p, n) : std::string(); };
  for (const auto& c : cases) {
    URL_COMPONENTSA u = {};
    u.dwStructSize = sizeof u;
    u.dwSchemeLength = u.dwHostNameLength = u.dwUserNameLength = u.dwPasswordLength = u.dwUrlPathLength =
        u.dwExtraInfoLength = 1;
    SetLastError(0);
    const BOOL ok = InternetCrackUrlA(c.url, 0, 0, &u);
    if (c.error) {
      EXPECT_FALSE(ok) << c.url;
      EXPECT_EQ(GetLastError(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(ok) << c.url << ": " << GetLastError();
    EXPECT_EQ(u.nScheme, c.scheme) << c.url;
    EXPECT_EQ(text(u.lpszScheme, u.dwSchemeLength), c.schemeText) << c.url;
    EXPECT_EQ(text(u.lpszHostName, u.dwHostNameLength), c.host) << c.url;
    EXPECT_EQ(text(u.lpszUserName, u.dwUserNameLength), c.user) << c.url;
    EXPECT_EQ(text(u.lpszPassword, u.dwPasswordLength), c.password) << c.url;
    EXPECT_EQ(text(u.lpszUrlPath, u.dwUrlPathLength), c.path) << c.url;
    EXPECT_EQ(text(u.lpszExtraInfo, u.dwExtraInfoLength), c.extra) << c.url;
    EXPECT_EQ(u.nPort, c.port) << c.url;
    EXPECT_TRUE(u.lpszHostName >= c.url && u.lpszHostName < c.url + strlen(c.url)) << "points into the URL";
  }
  EXPECT_EQ(sizeof(URL_COMPONENTSA), 104u);

  // Copies into the caller's buffers, and the misuse cases.
  char host[5], path[64];
  URL_COMPONENTSA u = {};
  u.dwStructSize = sizeof u;
  u.lpszHostName = host;
  u.dwHostNameLength = sizeof host;
  u.lpszUrlPath = path;
  u.dwUrlPathLength = sizeof path;
  EXPECT_FALSE(InternetCrackUrlA("http://longhost/x", 0, 0, &u));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  u.dwHostNameLength = sizeof host;
  ASSERT_TRUE(InternetCrackUrlA("http://host/x/y?q", 15, 0, &u)) << "the length counts, not the terminator";
  EXPECT_EQ(std::string(host), "host");
  EXPECT_EQ(u.dwHostNameLength, 4u);
  EXPECT_EQ(std::string(path), "/x/y");
  u.dwStructSize = 100;
  EXPECT_FALSE(InternetCrackUrlA("http://host/", 0, 0, &u));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(InternetCrackUrlA(nullptr, 0, 0, &u));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// --- TLS against a loopback server started by the test, with certificates made for it ----------

class InetTls : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/wincompat-tls-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    StopServer();
    wt::SetInternetRootCertificates("");
    system(("rm -rf '" + dir_ + "'").c_str());
  }
  // A self-signed certificate whose subject names `san` ("IP:127.0.0.1", "DNS:elsewhere.test").
  std::string MakeCertificate(const std::string& name, const std::string& san) {
    const std::string cert = dir_ + "/" + name + ".pem", key = dir_ + "/" + name + ".key";
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                            "/CN=" + name + " -addext subjectAltName=" + san + " -keyout '" + key + "' -out '" + cert +
                            "' >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return name;
  }
  // Starts python3's TLS server with that certificate; returns its port (0 when it did not start).
  INTERNET_PORT StartServer(const std::string& name) {
    int out[2];
    if (pipe(out) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = std::string(TEMBRIX_SOURCE_DIR) + "/wincompat/tests/tls_http_server.py";
    const std::string cert = dir_ + "/" + name + ".pem", key = dir_ + "/" + name + ".key";
    const char* argv[] = {"python3", script.c_str(), cert.c_str(), key.c_str(), nullptr};
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      return 0;
    }
    std::string line;
    char c;
    while (line.size() < 16 && read(out[0], &c, 1) == 1 && c != '\n') line += c;  // ends when python3 does
    close(out[0]);
    return (INTERNET_PORT)atoi(line.c_str());
  }
  void StopServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(InetTls, SecureRequestsVerifyTheServersCertificate) {
  MakeCertificate("loopback", "IP:127.0.0.1");
  MakeCertificate("elsewhere", "DNS:elsewhere.test");
  const INTERNET_PORT port = StartServer("loopback");
  ASSERT_NE(port, 0);
  const DWORD secure = kPostFlags | INTERNET_FLAG_SECURE;
  {
    Post post("127.0.0.1", port, "/v1/events", "Content-Type: application/json\r\n", "{}", secure);
    EXPECT_FALSE(post.sent) << "a certificate no trusted root signed";
    EXPECT_EQ(post.error, (DWORD)ERROR_INTERNET_INVALID_CA);
  }
  wt::SetInternetRootCertificates(dir_ + "/loopback.pem");
  {
    Post post("127.0.0.1", port, "/v1/events", "Content-Type: application/json\r\n", "{}", secure);
    ASSERT_TRUE(post.sent) << post.error;
    EXPECT_EQ(post.Status(), 204u);
  }
  StopServer();
  const INTERNET_PORT other = StartServer("elsewhere");
  ASSERT_NE(other, 0);
  wt::SetInternetRootCertificates(dir_ + "/elsewhere.pem");
  Post post("127.0.0.1", other, "/v1/events", "", "{}", secure);
  EXPECT_FALSE(post.sent) << "a trusted certificate for another name";
  EXPECT_EQ(post.error, (DWORD)ERROR_INTERNET_SEC_CERT_CN_INVALID);
}

}  // namespace
