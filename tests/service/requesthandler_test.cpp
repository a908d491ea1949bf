// The request handler's decision order, against the real binary: routes,
// reload, static files, the index page and 404, with the exact wire form.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "http/sessionfile.h"
#include "support/sqlitefile.h"
#include "support/teskprocess.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::RawExchange;
using testing::TTeskProcess;

constexpr const char* kSecret = "s3cr3t-reload";

// One running server over a small public directory and route directory.
class RequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(""); }

  void Start(const std::string& file404, const std::string& extraConfig = "") {
    const testing::TTempDir& dir = tesk_.Dir();
    dir.Write("public/index.html", "<h1>home</h1>");
    dir.Write("public/img/logo.png", std::string(1234, 'p'));
    dir.Write("public/app.css", "body{}");
    dir.Write("public/a%20b.txt", "percent");
    dir.Write("public/a b.txt", "blank");
    dir.Write("public/c d.txt", "decoded");
    dir.Write("public/q.css?v=2", "literal");
    dir.Write("public/q.css", "plain");
    dir.Write("public/a+b.txt", "plus");
    dir.Write("public/100%.txt", "hundred");
    dir.Write("public/404.html", "gone");
    dir.Write("routes/hello.json",
              R"({"url": "/hello", "get": {"enabled": true, "action": {"return": "json"}}})");
    dir.Write("routes/user.json",
              R"({"url": "/user/:id", "get": {"enabled": true, "action": {"return": "json"}}})");
    dir.Write("routes/members.json", R"({"url": "/members", "get": {"enabled": true,
        "session_conditions": [{"field": "role", "s_operator": "=", "value": "member"},
                               {"field": "level", "s_operator": ">", "value": "2"}],
        "action": {"return": "json"}}})");
    dir.Write("public/big.bin", BigFile());
    port_ = testing::FreePort();
    tesk_.SetSystemConfig("{\"Port\": " + std::to_string(port_) + ", \"PublicPath\": \"" +
                          dir.Path() + "/public\", \"RoutePath\": \"" + dir.Path() +
                          "/routes/\", \"SessionPath\": \"" + dir.Path() +
                          "/sessions\", \"SessionName\": \"sid\", \"SessionLifeTime\": 3600, "
                          "\"Secret\": \"" +
                          kSecret + "\", \"File404\": \"" + file404 + "\"" + extraConfig + "}");
    tesk_.Start({"-r"});
    ASSERT_TRUE(TTeskProcess::WaitForPort(port_)) << tesk_.Log();
  }

  std::string Request(const std::string& method, const std::string& target,
                      const std::string& extra = "") {
    return RawExchange(port_,
                       method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n");
  }

  // A session cookie the server accepts.
  std::string ValidCookie() {
    std::string answer = Request("GET", "/hello");
    size_t start = answer.find("Set-Cookie: sid=");
    EXPECT_NE(start, std::string::npos) << answer;
    return "Cookie: sid=" + answer.substr(start + 16, 32) + "\r\n";
  }

  // A file large enough that sending it takes many writes.
  static std::string BigFile() {
    std::string bytes(4 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    return bytes;
  }

  TTeskProcess tesk_;
  uint16_t port_ = 0;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string HeaderValue(const std::string& answer, const std::string& name) {
  size_t start = answer.find("\r\n" + name + ": ");
  if (start == std::string::npos || start > answer.find("\r\n\r\n")) return "";
  start += name.size() + 4;
  return answer.substr(start, answer.find("\r\n", start) - start);
}

std::string Body(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST_F(RequestHandlerTest, DecisionOrder) {
  struct TCase {
    std::string Method, Target, Status, ContentType, CacheControl, Body;
  } cases[] = {
      {"GET", "/", "HTTP/1.1 200 OK", "text/html", "", "<h1>home</h1>"},
      {"GET", "/img/logo.png", "HTTP/1.1 200 OK", "image/png", "public, max-age=31536000",
       std::string(1234, 'p')},
      {"GET", "/img", "HTTP/1.1 404 Not Found", "text/html", "", ""},
      {"GET", "/../etc/passwd", "HTTP/1.1 404 Not Found", "text/html", "", ""},
      {"GET", "/img/../app.css", "HTTP/1.1 404 Not Found", "text/html", "", ""},
      {"GET", "/app.css?v=2", "HTTP/1.1 200 OK", "text/css", "public, max-age=31536000", "body{}"},
      {"GET", "/app.css", "HTTP/1.1 200 OK", "text/css", "public, max-age=31536000", "body{}"},
      {"GET", "/a%20b.txt", "HTTP/1.1 200 OK", "text/plain", "public, max-age=31536000", "percent"},
      {"POST", "/app.css", "HTTP/1.1 200 OK", "text/css", "public, max-age=31536000", "body{}"},
      {"DELETE", "/app.css", "HTTP/1.1 200 OK", "text/css", "public, max-age=31536000", "body{}"},
      {"GET", "/hello", "HTTP/1.1 200 OK", "application/json", "",
       "{\"Result\":[], \"Affected\": 0}\n"},
      {"GET", "/user/42", "HTTP/1.1 200 OK", "application/json", "",
       "{\"Result\":[], \"Affected\": 0}\n"},
      {"get", "/hello", "HTTP/1.1 405 Method Not Allowed", "text/html", "", ""},
      {"POST", "/hello", "HTTP/1.1 405 Method Not Allowed", "text/html", "", ""},
      {"GET", std::string("/tesk_reload?secret=") + kSecret, "HTTP/1.1 200 OK", "text/html", "",
       "Reloaded.\n"},
      {"GET", "/tesk_reload?secret=wrong", "HTTP/1.1 404 Not Found", "text/html", "", ""},
      {"GET", "/tesk_reload", "HTTP/1.1 404 Not Found", "text/html", "", ""},
      {"GET", "/tesk_reload?secret=", "HTTP/1.1 404 Not Found", "text/html", "", ""},
  };
  for (const TCase& c : cases) {
    std::string label = c.Method + " " + c.Target;
    std::string answer = Request(c.Method, c.Target);
    EXPECT_EQ(StatusLine(answer), c.Status) << label << "\n" << answer;
    EXPECT_EQ(HeaderValue(answer, "Content-Type"), c.ContentType) << label;
    EXPECT_EQ(HeaderValue(answer, "Cache-Control"), c.CacheControl) << label;
    EXPECT_EQ(Body(answer), c.Body) << label;
    EXPECT_EQ(HeaderValue(answer, "Server"), "Tesk") << label;
    EXPECT_EQ(HeaderValue(answer, "Accept-Ranges"), "bytes") << label;
  }
}

// Files used to be looked up only under the URL as sent, so a query string
// (cache busting) or an escaped character (a blank) made them unreachable.
TEST_F(RequestHandlerTest, StaticFileFoundByDecodedPathWithoutQuery) {
  const std::string kNotFound = "HTTP/1.1 404 Not Found";
  struct TCase {
    std::string Target, Status, Body;
  } cases[] = {
      {"/app.css?v=2", "HTTP/1.1 200 OK", "body{}"},
      {"/c%20d.txt", "HTTP/1.1 200 OK", "decoded"},
      {"/c%20d.txt?x=1", "HTTP/1.1 200 OK", "decoded"},
      {"/a+b.txt?v=1", "HTTP/1.1 200 OK", "plus"},
      // A file named exactly as sent wins over the decoded path.
      {"/q.css?v=2", "HTTP/1.1 200 OK", "literal"},
      {"/q.css?v=3", "HTTP/1.1 200 OK", "plain"},
      {"/a%20b.txt", "HTTP/1.1 200 OK", "percent"},
      {"/100%.txt", "HTTP/1.1 200 OK", "hundred"},
      // Refused after decoding: a ".." segment, a NUL, a bad escape.
      {"/%2e%2e/routes/hello.json", kNotFound, ""},
      {"/img/%2E%2E/app.css", kNotFound, ""},
      {"/img/..%5Capp.css", kNotFound, ""},
      {"/app.css%00.png", kNotFound, ""},
      {"/100%.txt?v=1", kNotFound, ""},
  };
  for (const TCase& c : cases) {
    std::string answer = Request("GET", c.Target);
    EXPECT_EQ(StatusLine(answer), c.Status) << c.Target << "\n" << answer;
    EXPECT_EQ(Body(answer), c.Body) << c.Target;
  }
}

TEST_F(RequestHandlerTest, NotFoundWithValidSessionIsExact) {
  std::string cookie = ValidCookie();
  EXPECT_EQ(Request("GET", "/missing.txt", cookie),
            "HTTP/1.1 404 Not Found\r\n"
            "Status: 404 Not Found\r\n"
            "Connection: Keep-Alive\r\n"
            "Content-Type: text/html\r\n"
            "Server: Tesk\r\n"
            "Keep-Alive: timeout=5, max=100\r\n"
            "Accept-Ranges: bytes\r\n"
            "\r\n");
}

TEST_F(RequestHandlerTest, ReloadAnswerAndLogLineKeepTheSecretOut) {
  std::string cookie = ValidCookie();
  std::string answer = Request("GET", std::string("/tesk_reload?secret=") + kSecret, cookie);
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\n"
            "Status: 200 OK\r\n"
            "Connection: Keep-Alive\r\n"
            "Content-Length: 10\r\n"
            "Content-Type: text/html\r\n"
            "Server: Tesk\r\n"
            "Keep-Alive: timeout=5, max=100\r\n"
            "Accept-Ranges: bytes\r\n"
            "\r\n"
            "Reloaded.\n");
  Request("GET", "/tesk_reload?secret=wrong-guess");
  std::string log = tesk_.Log();
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong-guess"), std::string::npos) << log;
  EXPECT_NE(log.find("\tInfo\tRequest\ttest/tesk_reload - GET - "), std::string::npos) << log;
}

TEST_F(RequestHandlerTest, RequestLogLine) {
  Request("GET", "/a?b=1", "User-Agent: probe/1.0\r\n");
  EXPECT_NE(tesk_.Log().find("\tInfo\tRequest\ttest/a?b=1 - GET - probe/1.0 - 127.0.0.1\n"),
            std::string::npos)
      << tesk_.Log();
}

// The log is tab-separated: a tab in a header used to reach it unchanged and
// add fields to the request's record.
TEST_F(RequestHandlerTest, TabInHostOrUserAgentCannotForgeLogFields) {
  const std::string kControls[] = {"\t", "\x01", "\x1f", "\x7f", "\r"};
  for (const std::string& control : kControls) {
    RawExchange(port_, "GET /ctl HTTP/1.1\r\nHost: te" + control + "st\r\nUser-Agent: probe" +
                           control + "Error" + control + "x\r\n\r\n");
  }
  std::istringstream lines(tesk_.Log());
  int requestRecords = 0;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4);
    EXPECT_EQ(std::count_if(line.begin(), line.end(),
                            [](char c) { return c != '\t' && (c < 0x20 || c == 0x7f); }),
              0);
    if (line.ends_with("\tInfo\tRequest\tte st/ctl - GET - probe Error x - 127.0.0.1")) {
      ++requestRecords;
    }
  }
  // The tab at least reaches the handler; the parser may refuse the others.
  EXPECT_GE(requestRecords, 1) << tesk_.Log();
}

TEST_F(RequestHandlerTest, ReloadPicksUpNewAndRemovedRoutes) {
  tesk_.Dir().Write("routes/new.json",
                    R"({"url": "/new", "get": {"enabled": true, "action": {"return": "json"}}})");
  std::filesystem::remove(tesk_.Dir() / "routes/hello.json");
  EXPECT_EQ(StatusLine(Request("GET", "/new")), "HTTP/1.1 404 Not Found");
  Request("GET", std::string("/tesk_reload?secret=") + kSecret);
  EXPECT_EQ(StatusLine(Request("GET", "/new")), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Request("GET", "/hello")), "HTTP/1.1 404 Not Found");
}

TEST_F(RequestHandlerTest, EveryAnswerCarriesANewSessionWithoutCookie) {
  for (const char* target : {"/", "/app.css", "/missing", "/hello"}) {
    std::string answer = Request("GET", target);
    std::string cookie = HeaderValue(answer, "Set-Cookie");
    EXPECT_EQ(cookie.substr(0, 4), "sid=") << target;
    std::string id = cookie.substr(4, 32);
    EXPECT_TRUE(std::filesystem::exists(tesk_.Dir() / ("sessions/" + id + ".ini"))) << target;
  }
  std::string cookie = ValidCookie();
  EXPECT_EQ(HeaderValue(Request("GET", "/app.css", cookie), "Set-Cookie"), "");
}

TEST_F(RequestHandlerTest, SecondRequestOnTheConnectionIsNotAnswered) {
  std::string answer = RawExchange(port_,
                                   "GET /app.css HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET /app.css HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
}

TEST_F(RequestHandlerTest, BadRequestsNeverReachTheHandler) {
  EXPECT_EQ(StatusLine(RawExchange(port_, "NONSENSE\r\n\r\n")).substr(0, 12), "HTTP/1.1 400");
  std::string huge = "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  EXPECT_EQ(StatusLine(RawExchange(port_, huge)).substr(0, 12), "HTTP/1.1 431");
  EXPECT_EQ(tesk_.Log().find("NONSENSE"), std::string::npos);
  EXPECT_EQ(tesk_.Log().find("X-Big"), std::string::npos);
  // The server still answers afterwards.
  EXPECT_EQ(StatusLine(Request("GET", "/app.css")), "HTTP/1.1 200 OK");
}

TEST_F(RequestHandlerTest, SessionConditionsGuardRoutes) {
  std::string cookie = ValidCookie();
  std::string id = cookie.substr(12, 32);
  std::string sessionPath = tesk_.Dir() / ("sessions/" + id + ".ini");
  EXPECT_EQ(StatusLine(Request("GET", "/members", cookie)), "HTTP/1.1 403 Forbidden");

  TSessionFile(sessionPath).WriteString("Main", "role", "member");
  std::string answer = Request("GET", "/members", cookie);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(Body(answer), "member\n");
  EXPECT_EQ(HeaderValue(answer, "Content-Length"), "7");

  TSessionFile(sessionPath).WriteString("Main", "level", "3");
  answer = Request("GET", "/members", cookie);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(answer), "{\"Result\":[], \"Affected\": 0}\n");
  EXPECT_EQ(HeaderValue(answer, "Set-Cookie"), "");

  answer = Request("DELETE", "/members", cookie);
  EXPECT_NE(answer.find("HTTP/1.1 405 Method Not Allowed\r\nStatus: 405 Method Not Allowed\r\n"),
            std::string::npos)
      << answer;
  // The route never rewrote the session file.
  EXPECT_EQ(testing::ReadFileBytes(sessionPath).find("[Main]\ntime_created="), 0u);
}

TEST_F(RequestHandlerTest, SimultaneousDownloadsOfALargeFileBothComplete) {
  auto download = [this] { return Body(Request("GET", "/big.bin")); };
  std::future<std::string> first = std::async(std::launch::async, download);
  std::future<std::string> second = std::async(std::launch::async, download);
  const std::string expected = BigFile();
  EXPECT_TRUE(first.get() == expected);
  EXPECT_TRUE(second.get() == expected);
}

TEST_F(RequestHandlerTest, ClientLeavingMidDownloadDisturbsNoOne) {
  int fd = testing::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[1024];
  EXPECT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
  ::close(fd);
  EXPECT_EQ(StatusLine(Request("GET", "/app.css")), "HTTP/1.1 200 OK");
  EXPECT_TRUE(tesk_.Running());
}

class NotFoundPageTest : public RequestHandlerTest {
 protected:
  void SetUp() override { Start("404.html"); }
};

TEST_F(NotFoundPageTest, NotFoundServesTheConfiguredPage) {
  std::string answer = Request("GET", "/nothing-here");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(HeaderValue(answer, "Content-Type"), "text/html");
  EXPECT_EQ(HeaderValue(answer, "Content-Length"), "4");
  EXPECT_EQ(HeaderValue(answer, "Cache-Control"), "");
  EXPECT_EQ(Body(answer), "gone");
}

class MissingNotFoundPageTest : public RequestHandlerTest {
 protected:
  void SetUp() override { Start("no-such-page.html"); }
};

// A missing 404 page costs the client only the page: the answer is a bare
// 404, and the log says which page could not be opened.
TEST_F(MissingNotFoundPageTest, AnsweredWithoutThePageAndLogged) {
  std::string answer = Request("GET", "/nothing-here?token=abc");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Body(answer), "");
  const std::string expected = "\tError\tRequest\t404 page error: open " + tesk_.Dir().Path() +
                               "/public/no-such-page.html: No such file or directory\n";
  ASSERT_TRUE(tesk_.WaitForLog(expected)) << tesk_.Log();
}

}  // namespace
}  // namespace tesk

namespace tesk {
namespace {

class ReadTimeoutTest : public RequestHandlerTest {
 protected:
  void SetUp() override { Start("", ", \"ReadTimeout\": 1"); }
};

TEST_F(ReadTimeoutTest, StalledClientIsCutWithoutALogLine) {
  int fd = testing::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  ::send(fd, "GET /app.css HTTP/1.1\r\n", 24, MSG_NOSIGNAL);
  auto started = std::chrono::steady_clock::now();
  std::string answer = testing::ReadUntilClosed(fd);
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(tesk_.Log().find("app.css"), std::string::npos);
  EXPECT_EQ(StatusLine(Request("GET", "/app.css")), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tesk

namespace tesk {
namespace {

// One client connection that reads the answers one by one, each up to the
// end its Content-Length gives.
class TKeptConnection {
 public:
  explicit TKeptConnection(uint16_t port) : fd_(testing::ConnectLoopback(port)) {}
  ~TKeptConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  TKeptConnection(const TKeptConnection&) = delete;
  TKeptConnection& operator=(const TKeptConnection&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  void Send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // The next whole answer; "" when the connection ends first (or after the
  // 10 s receive timeout) or an answer has no Content-Length.
  std::string NextAnswer() {
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive()) return "";
    }
    const std::string length = HeaderValue(buffer_.substr(0, headEnd + 2), "Content-Length");
    if (length.empty()) return "";
    const size_t total = headEnd + 4 + std::stoul(length);
    while (buffer_.size() < total) {
      if (!Receive()) return "";
    }
    std::string answer = buffer_.substr(0, total);
    buffer_.erase(0, total);
    return answer;
  }

  // Whether the server closes the connection with nothing more sent.
  bool ClosedByServer() { return buffer_.empty() && !Receive() && buffer_.empty() && ended_; }

 private:
  bool Receive() {
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      ended_ = got == 0;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

std::string Get(const std::string& target, const std::string& extra = "",
                const std::string& version = "HTTP/1.1") {
  return "GET " + target + " " + version + "\r\nHost: test\r\n" + extra + "\r\n";
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class KeepAliveTest : public RequestHandlerTest {
 protected:
  void SetUp() override { Start("", ", \"KeepAlive\": true"); }
};

TEST_F(KeepAliveTest, RequestsOneAfterTheOtherGetTheirOwnSessionsAndLogLines) {
  TKeptConnection connection(port_);
  ASSERT_TRUE(connection.IsOpen());
  const std::pair<std::string, std::string> kRequests[] = {
      {"/app.css", "body{}"}, {"/", "<h1>home</h1>"}, {"/ka-missing", ""}};
  std::vector<std::string> sessions;
  for (const auto& [target, body] : kRequests) {
    connection.Send(Get(target, "User-Agent: kept\r\n"));
    const std::string answer = connection.NextAnswer();
    EXPECT_EQ(Body(answer), body) << answer;
    EXPECT_EQ(HeaderValue(answer, "Connection"), "Keep-Alive");
    EXPECT_EQ(HeaderValue(answer, "Keep-Alive"), "timeout=5, max=100");
    sessions.push_back(HeaderValue(answer, "Set-Cookie").substr(0, 36));
  }
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(std::unique(sessions.begin(), sessions.end()), sessions.end());
  EXPECT_EQ(sessions.front().substr(0, 4), "sid=");
  const std::string log = tesk_.Log();
  for (const auto& request : kRequests) {
    EXPECT_EQ(Occurrences(log, "\tRequest\ttest" + request.first + " - GET - kept - "), 1u) << log;
  }
}

TEST_F(KeepAliveTest, PipelinedRequestsAreAnsweredInOrder) {
  TKeptConnection connection(port_);
  connection.Send(Get("/app.css") + Get("/img/logo.png") + Get("/") + Get("/hello"));
  EXPECT_EQ(Body(connection.NextAnswer()), "body{}");
  EXPECT_EQ(Body(connection.NextAnswer()), std::string(1234, 'p'));
  EXPECT_EQ(Body(connection.NextAnswer()), "<h1>home</h1>");
  EXPECT_EQ(StatusLine(connection.NextAnswer()), "HTTP/1.1 200 OK");
  // Still open for more.
  connection.Send(Get("/app.css"));
  EXPECT_EQ(Body(connection.NextAnswer()), "body{}");
}

TEST_F(KeepAliveTest, AnswerWithoutBodyCarriesAZeroLength) {
  const std::string cookie = ValidCookie();
  TKeptConnection connection(port_);
  connection.Send(Get("/missing.txt", cookie));
  EXPECT_EQ(connection.NextAnswer(),
            "HTTP/1.1 404 Not Found\r\n"
            "Status: 404 Not Found\r\n"
            "Connection: Keep-Alive\r\n"
            "Content-Length: 0\r\n"
            "Content-Type: text/html\r\n"
            "Server: Tesk\r\n"
            "Keep-Alive: timeout=5, max=100\r\n"
            "Accept-Ranges: bytes\r\n"
            "\r\n");
}

TEST_F(KeepAliveTest, HundredthAnswerClosesTheConnection) {
  const std::string cookie = ValidCookie();
  TKeptConnection connection(port_);
  for (int i = 1; i < 100; ++i) {
    connection.Send(Get("/app.css", cookie));
    const std::string answer = connection.NextAnswer();
    ASSERT_EQ(HeaderValue(answer, "Connection"), "Keep-Alive") << i << "\n" << answer;
  }
  connection.Send(Get("/app.css", cookie));
  // The validators close the head; their values depend on the file.
  const std::string last = connection.NextAnswer();
  const size_t validators = last.find("Last-Modified: ");
  ASSERT_NE(validators, std::string::npos) << last;
  EXPECT_EQ(last.substr(0, validators),
            "HTTP/1.1 200 OK\r\n"
            "Status: 200 OK\r\n"
            "Cache-Control: public, max-age=31536000\r\n"
            "Connection: close\r\n"
            "Content-Length: 6\r\n"
            "Content-Type: text/css\r\n"
            "Server: Tesk\r\n"
            "Accept-Ranges: bytes\r\n");
  EXPECT_NE(last.find("\r\nETag: \""), std::string::npos) << last;
  EXPECT_TRUE(last.ends_with("\r\n\r\nbody{}")) << last;
  EXPECT_TRUE(connection.ClosedByServer());
}

TEST_F(KeepAliveTest, IdleConnectionIsClosedAfterFiveSeconds) {
  // A connection that has sent nothing waits beside it for the 30 s read
  // timeout: the kept one must still end after its own five seconds. (It is
  // accepted about a second after it connected.)
  TKeptConnection silent(port_);
  std::this_thread::sleep_for(1500ms);
  TKeptConnection connection(port_);
  connection.Send(Get("/app.css"));
  ASSERT_EQ(Body(connection.NextAnswer()), "body{}");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection.ClosedByServer());
  const auto idle = std::chrono::steady_clock::now() - answered;
  EXPECT_GT(idle, 4500ms);
  EXPECT_LT(idle, 7s);
}

TEST_F(KeepAliveTest, ClientsThatDoNotKeepTheConnectionGetItClosed) {
  struct TCase {
    std::string Version;
    std::string Extra;
    bool KeptOpen;
  };
  const TCase kCases[] = {
      {"HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "Connection: keep-alive\r\n", true},
      {"HTTP/1.1", "", true},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Version + " " + c.Extra);
    TKeptConnection connection(port_);
    connection.Send(Get("/app.css", c.Extra, c.Version));
    const std::string answer = connection.NextAnswer();
    EXPECT_EQ(Body(answer), "body{}");
    EXPECT_EQ(HeaderValue(answer, "Connection"), c.KeptOpen ? "Keep-Alive" : "close");
    EXPECT_EQ(HeaderValue(answer, "Keep-Alive"), c.KeptOpen ? "timeout=5, max=100" : "");
    if (c.KeptOpen) {
      connection.Send(Get("/app.css", c.Extra, c.Version));
      EXPECT_EQ(Body(connection.NextAnswer()), "body{}");
    } else {
      EXPECT_TRUE(connection.ClosedByServer());
    }
  }
}

TEST_F(KeepAliveTest, BodyTheHandlerDidNotReadIsNotTakenForTheNextRequest) {
  TKeptConnection connection(port_);
  // The body looks like a request of its own: it must not be answered.
  const std::string body = Get("/img/logo.png");
  connection.Send(
      "POST /app.css HTTP/1.1\r\nHost: test\r\nContent-Type: text/plain\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body + Get("/"));
  EXPECT_EQ(Body(connection.NextAnswer()), "body{}");
  EXPECT_EQ(Body(connection.NextAnswer()), "<h1>home</h1>");
  connection.Send(Get("/hello"));
  EXPECT_EQ(StatusLine(connection.NextAnswer()), "HTTP/1.1 200 OK");
}

TEST_F(KeepAliveTest, MalformedRequestEndsTheConnection) {
  TKeptConnection connection(port_);
  connection.Send(Get("/app.css"));
  EXPECT_EQ(Body(connection.NextAnswer()), "body{}");
  connection.Send("NONSENSE\r\n\r\n");
  const std::string answer = connection.NextAnswer();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(HeaderValue(answer, "Connection"), "close");
  EXPECT_TRUE(connection.ClosedByServer());
}

// A read of many rows on kept connections: its answer goes out chunked, read
// by strict clients that reuse the connection after it.
class LargeReadKeepAliveTest : public RequestHandlerTest {
 protected:
  void SetUp() override {
    const testing::TTempDir& dir = tesk_.Dir();
    testing::ExecSqlite(dir / "app.db", "create table unused (x integer);");
    dir.Write("routes/numbers.json", R"({"url": "/numbers", "get": {"enabled": true,
        "execute": "read", "action": {"return": "json"},
        "sql": "with recursive n(x) as (select 1 union all select x + 1 from n where x < 20000) select x from n"}})");
    Start("", ", \"KeepAlive\": true, \"DB\": {\"driver\": \"sqlite\", \"database\": \"" +
                  (dir / "app.db") + "\"}");
  }

  // What a program prints, with its exit status checked.
  static std::string Output(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, got);
    }
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return output;
  }

  static std::string Document() {
    std::string document = "{\"Result\":[";
    for (int x = 1; x <= 20000; ++x) {
      document += (x > 1 ? ",{\"x\":\"" : "{\"x\":\"") + std::to_string(x) + "\"}";
    }
    return document + "], \"Affected\": 0}\n";
  }
};

TEST_F(LargeReadKeepAliveTest, PythonHttpClientReadsChunkedAnswersOnOneConnection) {
  // http.client refuses malformed chunks; the connection must serve the
  // next request after each answer.
  const std::string script = R"(
import http.client, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
sockets = set()
for target in ("/numbers", "/hello", "/numbers"):
    conn.request("GET", target)
    sockets.add(id(conn.sock))
    answer = conn.getresponse()
    body = answer.read()
    print(target, answer.status, answer.getheader("Transfer-Encoding"),
          answer.getheader("Content-Length"), len(body))
    if target == "/numbers":
        sys.stdout.flush()
        sys.stdout.buffer.write(body)
print("connections", len(sockets))
)";
  // The documents are compared apart, so that a failure shows the rest.
  std::string output =
      Output(std::string(TESK_PYTHON3) + " -c '" + script + "' " + std::to_string(port_));
  const std::string document = Document();
  for (size_t at; (at = output.find(document)) != std::string::npos;) {
    output.replace(at, document.size(), "<document>");
  }
  const std::string size = std::to_string(document.size());
  EXPECT_EQ(output, "/numbers 200 chunked None " + size + "\n<document>/hello 200 None 29 29\n" +
                        "/numbers 200 chunked None " + size + "\n<document>connections 1\n");
}

TEST_F(LargeReadKeepAliveTest, CurlReadsChunkedAnswersOnOneConnection) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(Output("curl -sS --fail --http1.1 -w '%{num_connects} connects\\n' " + url +
                   "/numbers " + url + "/numbers"),
            Document() + "1 connects\n" + Document() + "0 connects\n");
}

}  // namespace
}  // namespace tesk
