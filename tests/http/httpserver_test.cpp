// The server facility on loopback, driven by raw socket clients.
#include "http/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tesk {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = TClock::now() + limit;
  while (!condition()) {
    if (TClock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Answers from the request path:
//   /throw  the handler fails
//   /fail   the handler fails with the errno of the query field "errno", in
//           an error text that names a file after the whole URL with "\"
//           written as "/" (as the static file lookup does)
//   /nomem  the handler runs out of memory
//   /sent-then-throw  the handler sends a text answer, then fails
//   /big    a large file as stream body
//   /file   the file named by the query field "path" as stream body
//   /shrink the same, but the file is cut to the query field "keep" bytes
//           after its size was announced
//   /gate   waits until GateSize requests are inside the handler at once
//   /slow   takes 20 ms; MostInSlow counts how many ran at once at most
//   else    a text echo of what the facility parsed
class TTestServer : public THTTPServer {
 public:
  static constexpr std::string_view kGrowingLine = "0123456789abcdef0123456789abcdef\n";

  std::atomic<int> Handled{0};
  std::atomic<bool> BigSendFailed{false};
  std::string BigFile;
  int GateSize = 0;
  std::atomic<int> MostInSlow{0};

  // What went to WriteErrorLog, as "Section: Message".
  std::vector<std::string> ErrorReports() {
    std::lock_guard lock(mutex_);
    return errorReports_;
  }

 protected:
  void HandleRequest(THTTPRequest& request, THTTPResponse& response) override {
    ++Handled;
    const std::string path = request.URL.substr(0, request.URL.find('?'));
    if (path == "/throw") throw std::runtime_error("handler failed");
    if (path == "/fail") {
      std::string file = request.URL;
      std::replace(file.begin(), file.end(), '\\', '/');
      throw PosixError("open " + file, std::stoi(request.QueryField("errno")));
    }
    if (path == "/nomem") throw std::bad_alloc();
    if (path == "/sent-then-throw") {
      response.SetContent("sent before failing");
      response.Send();
      throw std::runtime_error("handler failed after sending");
    }
    if (path == "/big") return SendBig(response);
    if (path == "/file") return SendFile(request.QueryField("path"), response);
    if (path == "/shrink") {
      return SendShrinkingFile(request.QueryField("path"), std::stoul(request.QueryField("keep")),
                               response);
    }
    if (path == "/grow") return SendGrowingBody(response);
    if (path == "/gate") return response.SetContent(PassGate() ? "gate open" : "gate timeout");
    if (path == "/slow") return response.SetContent(RunSlowly());
    response.SetContent(request.Method + " " + request.URL + " from " + request.RemoteAddress +
                        "\nhost=" + request.Header("HOST") + "\nq=" + request.QueryField("q") +
                        "\nname=" + request.ContentField("name") +
                        "\nbody=" + std::to_string(request.Body.size()));
  }

  void WriteErrorLog(const std::string& section, const std::string& message) override {
    std::lock_guard lock(mutex_);
    errorReports_.push_back(section + ": " + message);
  }

 private:
  void SendBig(THTTPResponse& response) {
    TFile file = TFile::OpenForReading(BigFile);
    response.ContentType = "application/octet-stream";
    response.SetContentStream(&file, file.Size());
    try {
      response.Send();
    } catch (...) {
      BigSendFailed = true;
      throw;
    }
  }

  // A body that goes out while it grows, past what an answer holds back.
  static void SendGrowingBody(THTTPResponse& response) {
    for (size_t sent = 0; sent <= THTTPResponse::kHeldBodyBytes; sent += kGrowingLine.size()) {
      response.AppendContent(kGrowingLine);
    }
  }

  static void SendFile(const std::string& path, THTTPResponse& response) {
    TFile file = TFile::OpenForReading(path);
    response.SetContentStream(&file, file.Size());
    response.Send();
  }

  // As a file that another process cuts short while it is being sent.
  static void SendShrinkingFile(const std::string& path, size_t keep, THTTPResponse& response) {
    TFile file = TFile::OpenForReading(path);
    response.SetContentStream(&file, file.Size());
    if (::truncate(path.c_str(), static_cast<off_t>(keep)) != 0) {
      throw PosixError("truncate", errno);
    }
    response.Send();
  }

  std::string RunSlowly() {
    const int inside = ++inSlow_;
    for (int most = MostInSlow.load();
         inside > most && !MostInSlow.compare_exchange_weak(most, inside);) {
    }
    std::this_thread::sleep_for(20ms);
    --inSlow_;
    return "slow";
  }

  bool PassGate() {
    std::unique_lock lock(mutex_);
    if (++inGate_ >= GateSize) gateFull_.notify_all();
    return gateFull_.wait_for(lock, 8s, [this] { return inGate_ >= GateSize; });
  }

  std::mutex mutex_;
  std::condition_variable gateFull_;
  int inGate_ = 0;  // GUARDED_BY(mutex_)
  std::atomic<int> inSlow_{0};
  std::vector<std::string> errorReports_;  // GUARDED_BY(mutex_)
};

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds readTimeout = 5s, uint64_t maxBodyBytes = 1024,
             const std::function<void(TTestServer&)>& configure = {}) {
    activateReturned_ = false;  // a test may start a second server
    server_ = std::make_shared<TTestServer>();
    server_->SetPort(0);
    server_->SetReadTimeout(readTimeout);
    server_->SetMaxBodyBytes(maxBodyBytes);
    if (configure) configure(*server_);
    listener_ = std::thread([this] {
      try {
        server_->Activate();
      } catch (...) {
        activateFailed_ = true;
      }
      activateReturned_ = true;
    });
    ASSERT_TRUE(WaitUntil([this] { return server_->BoundPort() != 0 || activateReturned_; }));
    ASSERT_FALSE(activateFailed_);
    port_ = server_->BoundPort();
  }

  void TearDown() override {
    if (listener_.joinable()) {
      server_->Deactivate();
      listener_.join();
    }
  }

  // A connected client socket with a receive timeout that keeps tests from
  // hanging.
  TFile Connect() {
    TFile client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(client.IsOpen());
    ConnectSocket(client.Fd());
    return client;
  }

  void ConnectSocket(int fd) {
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << strerror(errno);
  }

  static void SendText(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;  // the server may already have closed
      text.remove_prefix(static_cast<size_t>(sent));
    }
  }

  // Everything the server sends until it closes the connection.
  static std::string ReadToEnd(int fd) {
    std::string received;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, got);
    return received;
  }

  std::string Exchange(std::string_view request) {
    TFile client = Connect();
    SendText(client.Fd(), request);
    return ReadToEnd(client.Fd());
  }

  static std::string Body(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
  }

  std::shared_ptr<TTestServer> server_;
  std::thread listener_;
  std::atomic<bool> activateFailed_{false};
  std::atomic<bool> activateReturned_{false};
  uint16_t port_ = 0;
};

// The number of descriptors open in this process.
size_t OpenDescriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// The number of descriptors open once it stays the same for 100 ms: the
// server of an earlier test may still be ending its lingerer thread.
size_t SettledDescriptorCount() {
  size_t count = OpenDescriptorCount();
  for (int unchanged = 0; unchanged < 10;) {
    std::this_thread::sleep_for(10ms);
    const size_t now = OpenDescriptorCount();
    unchanged = now == count ? unchanged + 1 : 0;
    count = now;
  }
  return count;
}

std::string EchoAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/html\r\n\r\n" + body;
}

TEST_F(HttpServerTest, AnswersARequestAndClosesTheConnection) {
  Start();
  EXPECT_EQ(Exchange("get /x?q=J%C3%B6rg+B HTTP/1.1\r\nHost: example:8080\r\n\r\n"),
            EchoAnswer("get /x?q=J%C3%B6rg+B from 127.0.0.1\nhost=example:8080\n"
                       "q=J\xC3\xB6rg B\nname=\nbody=0\n"));
  EXPECT_EQ(server_->Handled, 1);
}

TEST_F(HttpServerTest, FormBodyArrivingInPiecesIsParsed) {
  Start();
  TFile client = Connect();
  SendText(client.Fd(), "POST /form HTTP/1.1\r\nContent-Type: application/x-www-form-url");
  std::this_thread::sleep_for(30ms);
  SendText(client.Fd(), "encoded\r\nContent-Length: 11\r\n\r\nname=");
  std::this_thread::sleep_for(30ms);
  SendText(client.Fd(), "Jo+Ann");
  EXPECT_EQ(ReadToEnd(client.Fd()),
            EchoAnswer("POST /form from 127.0.0.1\nhost=\nq=\nname=Jo Ann\nbody=11\n"));
}

TEST_F(HttpServerTest, ChunkedBodyIsDecoded) {
  Start();
  EXPECT_EQ(Body(Exchange("PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
                          "5\r\nname=\r\n3\r\nabc\r\n0\r\n\r\n")),
            "PUT /c from 127.0.0.1\nhost=\nq=\nname=abc\nbody=8\n");
}

TEST_F(HttpServerTest, ClientWaitingForContinueGetsIt) {
  Start();
  TFile client = Connect();
  SendText(client.Fd(), "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string received(interim.size(), '\0');
  ASSERT_EQ(::recv(client.Fd(), received.data(), received.size(), MSG_WAITALL),
            static_cast<ssize_t>(interim.size()));
  EXPECT_EQ(received, interim);
  SendText(client.Fd(), "abc");
  EXPECT_EQ(Body(ReadToEnd(client.Fd())), "POST /e from 127.0.0.1\nhost=\nq=\nname=\nbody=3\n");
}

TEST_F(HttpServerTest, SecondRequestOnTheSameConnectionGetsNoAnswer) {
  Start();
  const std::string answer = Exchange("GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer, EchoAnswer("GET /first from 127.0.0.1\nhost=\nq=\nname=\nbody=0\n"));
  EXPECT_EQ(server_->Handled, 1);
}

TEST_F(HttpServerTest, HeadRequestGetsTheHeadOnly) {
  Start();
  const std::string body = "HEAD /h from 127.0.0.1\nhost=\nq=\nname=\nbody=0\n";
  const std::string full = EchoAnswer(body);
  EXPECT_EQ(Exchange("HEAD /h HTTP/1.1\r\n\r\n"), full.substr(0, full.size() - body.size()));
}

TEST_F(HttpServerTest, BadInputIsAnsweredWithoutReachingTheHandler) {
  Start(5s, /*MaxBodyBytes=*/1024);
  const struct {
    std::string Request;
    const char* StatusLine;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'b'),
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'c') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
  };
  for (const auto& c : cases) {
    const std::string answer = Exchange(c.Request);
    const std::string label = c.Request.substr(0, 40);
    EXPECT_EQ(answer.substr(0, strlen(c.StatusLine)), c.StatusLine) << label;
  }
  EXPECT_EQ(server_->Handled, 0);
  EXPECT_EQ(Exchange("x\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nStatus: 400 Bad Request\r\nContent-Length: 12\r\n"
            "Content-Type: text/html\r\n\r\nBad Request\n");
}

TEST_F(HttpServerTest, BodyOfExactlyTheLimitIsAccepted) {
  Start(5s, /*MaxBodyBytes=*/1024);
  EXPECT_EQ(
      Body(Exchange("POST /ok HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b'))),
      "POST /ok from 127.0.0.1\nhost=\nq=\nname=\nbody=1024\n");
}

TEST_F(HttpServerTest, RequestCutOffByTheClientIsBad) {
  Start();
  TFile client = Connect();
  SendText(client.Fd(), "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  ::shutdown(client.Fd(), SHUT_WR);
  EXPECT_EQ(ReadToEnd(client.Fd()).substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
  EXPECT_EQ(server_->Handled, 0);
}

TEST_F(HttpServerTest, StalledClientIsCutAfterTheReadTimeout) {
  Start(/*ReadTimeout=*/300ms);
  const char* stalls[] = {
      "",                                                   // sends nothing
      "GET / HTTP/1.1\r\nHost: x\r\n",                      // head never ends
      "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc",  // body never ends
  };
  for (const char* stall : stalls) {
    TFile client = Connect();
    SendText(client.Fd(), stall);
    const auto start = TClock::now();
    EXPECT_EQ(ReadToEnd(client.Fd()), "") << stall;
    const auto waited = TClock::now() - start;
    EXPECT_GE(waited, 250ms) << stall;
    EXPECT_LT(waited, 3s) << stall;
  }
  EXPECT_EQ(server_->Handled, 0);
}

TEST_F(HttpServerTest, HeadThatTricklesInIsCutAfterOneTimeout) {
  Start(/*ReadTimeout=*/400ms);
  TFile client = Connect();
  const auto start = TClock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    SendText(client.Fd(), "X");  // one byte every 50 ms, never a whole head
    std::this_thread::sleep_for(50ms);
    char byte;
    const ssize_t got = ::recv(client.Fd(), &byte, 1, MSG_DONTWAIT);
    closed = got == 0 || (got < 0 && errno != EAGAIN);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(TClock::now() - start, 1500ms);
  EXPECT_EQ(server_->Handled, 0);
}

TEST_F(HttpServerTest, HandlerExceptionClosesWithNothingSentAndServingGoesOn) {
  Start();
  EXPECT_EQ(Exchange("GET /throw HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(Exchange("GET /after HTTP/1.1\r\n\r\n"),
            EchoAnswer("GET /after from 127.0.0.1\nhost=\nq=\nname=\nbody=0\n"));
  EXPECT_EQ(server_->ErrorReports(),
            std::vector<std::string>({"Request: Failed /throw: handler failed"}));
}

TEST_F(HttpServerTest, AnswerSentBeforeTheHandlerFailsStillArrives) {
  Start();
  EXPECT_EQ(Exchange("GET /sent-then-throw HTTP/1.1\r\n\r\n"), EchoAnswer("sent before failing\n"));
  EXPECT_EQ(
      server_->ErrorReports(),
      std::vector<std::string>({"Request: Failed /sent-then-throw: handler failed after sending"}));
}

// The 503 answer: the common headers and an empty body.
const std::string kUnavailableAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nStatus: 503 Service Unavailable\r\n"
    "Connection: Keep-Alive\r\nContent-Length: 0\r\nContent-Type: text/html\r\nServer: Tesk\r\n"
    "Keep-Alive: timeout=5, max=100\r\nAccept-Ranges: bytes\r\n\r\n";

TEST_F(HttpServerTest, RequestFailingForLackOfAResourceIsAnswered503) {
  // These used to end with the connection closed and nothing sent.
  const struct {
    const char* Target;
    const char* Answer;  // nullptr: nothing
  } cases[] = {
      {"/fail?errno=24", kUnavailableAnswer.c_str()},   // EMFILE
      {"/fail?errno=23", kUnavailableAnswer.c_str()},   // ENFILE
      {"/fail?errno=12", kUnavailableAnswer.c_str()},   // ENOMEM
      {"/fail?errno=105", kUnavailableAnswer.c_str()},  // ENOBUFS
      {"/fail?errno=28", kUnavailableAnswer.c_str()},   // ENOSPC
      {"/fail?errno=122", kUnavailableAnswer.c_str()},  // EDQUOT
      {"/nomem", kUnavailableAnswer.c_str()},
      {"/fail?errno=2", ""},   // ENOENT: no shortage
      {"/fail?errno=13", ""},  // EACCES
  };
  Start();
  for (const auto& c : cases) {
    EXPECT_EQ(Exchange("GET " + std::string(c.Target) + " HTTP/1.1\r\n\r\n"), c.Answer) << c.Target;
  }
  const std::string headOnly = Exchange("HEAD /fail?errno=24 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(headOnly, kUnavailableAnswer);
}

TEST_F(HttpServerTest, FailedRequestsAreReportedWithoutTheirQueryString) {
  // The query string may hold a secret, and error texts name files after the
  // URL: the reports leave it out. The 503 answers form one burst.
  Start();
  for (const char* target : {"/fail?errno=24&secret=s3cr3t", "/fail?errno=23&secret=s3cr3t",
                             "/fail?errno=2&secret=s3cr3t", "/fail?secret=s3\\cr3t&errno=13"}) {
    Exchange("GET " + std::string(target) + " HTTP/1.1\r\n\r\n");
  }
  EXPECT_EQ(server_->ErrorReports(),
            std::vector<std::string>({
                "Request: Service Unavailable: open /fail?: Too many open files",
                "Request: Failed /fail: open /fail?: No such file or directory",
                "Request: Failed /fail: open /fail?: Permission denied",
            }));
}

TEST_F(HttpServerTest, FileBodiesOfEverySizeArriveWhole) {
  // Small files travel in one piece with the head; from some size on the
  // body goes its own way. Every size must arrive byte for byte.
  const size_t sizes[] = {0, 1, 1000, 16 * 1024, 16 * 1024 + 1, 300 * 1000};
  Start();
  for (const size_t size : sizes) {
    char name[] = "/tmp/tesk-httpserver-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
    ASSERT_EQ(::write(fd, content.data(), size), static_cast<ssize_t>(size));
    ::close(fd);
    const std::string answer =
        Exchange("GET /file?path=" + std::string(name) + " HTTP/1.1\r\n\r\n");
    ::unlink(name);
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"),
              std::string::npos)
        << size;
    EXPECT_TRUE(Body(answer) == content) << size;
  }
}

// A file that shrinks between the size lookup and the send: the client gets
// the head with the old length, exactly the bytes the file still has, and
// the end of the connection; nothing pads the answer, and a kept connection
// carries no further answer.
TEST_F(HttpServerTest, FileShrinkingWhileSentEndsTheConnectionAfterItsLastByte) {
  const struct {
    size_t Size;
    size_t Keep;
  } cases[] = {
      {1000, 400},          // read and sent with the head
      {1000, 0},            //
      {300 * 1000, 70001},  // sent with sendfile
      {300 * 1000, 0},      //
  };
  Start(5s, 1024, [](TTestServer& server) { server.SetKeepAlive(true); });
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.Size) + " cut to " + std::to_string(c.Keep);
    char name[] = "/tmp/tesk-httpserver-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    std::string content(c.Size, '\0');
    for (size_t i = 0; i < c.Size; ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
    ASSERT_EQ(::write(fd, content.data(), c.Size), static_cast<ssize_t>(c.Size));
    ::close(fd);
    // A second request right behind the first would be answered on a
    // connection that went on.
    const std::string target =
        "/shrink?path=" + std::string(name) + "&keep=" + std::to_string(c.Keep);
    const std::string answer =
        Exchange("GET " + target + " HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    ::unlink(name);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << label;
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(c.Size) + "\r\n"),
              std::string::npos)
        << label;
    EXPECT_TRUE(Body(answer) == content.substr(0, c.Keep))
        << label << ": " << Body(answer).size() << " body bytes";
  }
  EXPECT_EQ(server_->Handled, static_cast<int>(std::size(cases)));
  const std::vector<std::string> reports = server_->ErrorReports();
  EXPECT_EQ(reports.size(), std::size(cases));
  for (const std::string& report : reports) {
    EXPECT_TRUE(report.starts_with("Request: Failed /shrink: ")) << report;
  }
  EXPECT_EQ(Body(Exchange("GET /after HTTP/1.1\r\nConnection: close\r\n\r\n")),
            "GET /after from 127.0.0.1\nhost=\nq=\nname=\nbody=0\n");
}

TEST_F(HttpServerTest, AnsweredConnectionIsClosedAtOnceWhenTheClientSendsNothingMore) {
  // Every answered connection used to linger until its client closed or a
  // second passed, so the open descriptors grew with the request rate.
  Start();
  const size_t idle = SettledDescriptorCount();
  TFile client = Connect();
  SendText(client.Fd(), "GET /a HTTP/1.1\r\n\r\n");
  ASSERT_EQ(Body(ReadToEnd(client.Fd())), "GET /a from 127.0.0.1\nhost=\nq=\nname=\nbody=0\n");
  // The client keeps its socket; the server's is closed.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == idle + 1; }, 300ms));
}

TEST_F(HttpServerTest, ClientThatKeepsSendingIsClosedAfterTheLingerTime) {
  // A client that sent more than its request may still be sending when its
  // answer is out: the server reads and drops what comes (no reset while the
  // answer may be in flight), but only for a while.
  Start();
  TFile client = Connect();
  SendText(client.Fd(), "GET /a HTTP/1.1\r\n\r\nmore");
  ASSERT_EQ(Body(ReadToEnd(client.Fd())), "GET /a from 127.0.0.1\nhost=\nq=\nname=\nbody=0\n");
  const auto start = TClock::now();
  bool reset = false;
  while (!reset && TClock::now() - start < 5s) {
    reset = ::send(client.Fd(), "more", 4, MSG_NOSIGNAL) < 0;
    std::this_thread::sleep_for(20ms);
    char byte;
    reset = reset || (::recv(client.Fd(), &byte, 1, MSG_DONTWAIT) < 0 && errno != EAGAIN);
  }
  const auto lingered = TClock::now() - start;
  EXPECT_TRUE(reset);
  EXPECT_GE(lingered, 800ms);
  EXPECT_LT(lingered, 3s);
}

TEST_F(HttpServerTest, LingeringConnectionsStayWithinAShareOfTheDescriptorLimit) {
  // Each client sends two requests at once and then neither sends nor
  // closes: each would linger for the whole linger time.
  constexpr int kClients = 40;
  constexpr rlim_t kLimit = 160;  // an eighth of it may linger
  Start();
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const size_t idle = SettledDescriptorCount();
  std::vector<TFile> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    SendText(clients.back().Fd(), "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  }
  for (TFile& client : clients) {
    EXPECT_EQ(Body(ReadToEnd(client.Fd())), "GET /a from 127.0.0.1\nhost=\nq=\nname=\nbody=0\n");
  }
  const auto lingering = [&] { return OpenDescriptorCount() - idle - kClients; };
  EXPECT_TRUE(WaitUntil([&] { return lingering() == kLimit / 8; }, 500ms)) << lingering();
  EXPECT_TRUE(WaitUntil([&] { return lingering() == 0; }, 3s)) << lingering();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

TEST_F(HttpServerTest, ClientLeavingDuringALargeBodyDisturbsNoOne) {
  char name[] = "/tmp/tesk-httpserver-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 64 * 1024 * 1024), 0);  // sparse: cheap to make
  ::close(fd);
  Start();
  server_->BigFile = name;
  {
    TFile client = Connect();
    SendText(client.Fd(), "GET /big HTTP/1.1\r\n\r\n");
    char buffer[1000];
    ASSERT_GT(::recv(client.Fd(), buffer, sizeof buffer, 0), 0);
  }  // closed with most of the body unread
  EXPECT_TRUE(WaitUntil([this] { return server_->BigSendFailed.load(); }));
  EXPECT_EQ(Exchange("GET /next HTTP/1.1\r\n\r\n"),
            EchoAnswer("GET /next from 127.0.0.1\nhost=\nq=\nname=\nbody=0\n"));
  ::unlink(name);
}

TEST_F(HttpServerTest, ManyConcurrentClientsAreAllServedAtOnce) {
  // Every handler waits until all requests are inside: this passes only when
  // no connection waits for another to finish.
  constexpr int kClients = 200;
  Start();
  server_->GateSize = kClients;
  std::vector<TFile> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    SendText(clients.back().Fd(), "GET /gate HTTP/1.1\r\n\r\n");
  }
  int open = 0;
  for (TFile& client : clients) open += Body(ReadToEnd(client.Fd())) == "gate open\n" ? 1 : 0;
  EXPECT_EQ(open, kClients);
}

// Reads one answer (up to the end its Content-Length gives) from fd,
// keeping what follows in pending; "" when the connection ends first.
std::string ReadOneAnswer(int fd, std::string& pending) {
  char buffer[4096];
  for (;;) {
    const size_t headEnd = pending.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const size_t lengthAt = pending.find("Content-Length: ");
      if (lengthAt == std::string::npos || lengthAt > headEnd) return "";
      const size_t total = headEnd + 4 + std::stoul(pending.substr(lengthAt + 16));
      if (pending.size() >= total) {
        std::string answer = pending.substr(0, total);
        pending.erase(0, total);
        return answer;
      }
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return "";
    pending.append(buffer, static_cast<size_t>(got));
  }
}

// Kept connections wait between their requests without a thread and come
// back to one when the next request arrives, pipelined or not.
// A body that grows past what an answer holds back goes out chunked to an
// HTTP/1.1 client on a kept connection; an HTTP/1.0 client knows no chunks,
// so its body ends with the connection, which says so.
TEST_F(HttpServerTest, GrowingBodyIsChunkedOnlyForClientsThatReadChunks) {
  Start(5s, 1024, [](TTestServer& server) { server.SetKeepAlive(true); });
  const size_t lines = THTTPResponse::kHeldBodyBytes / TTestServer::kGrowingLine.size() + 1;
  std::string grown;
  for (size_t i = 0; i < lines; ++i) grown += TTestServer::kGrowingLine;

  const std::string old =
      Exchange("GET /grow HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /next HTTP/1.0\r\n\r\n");
  const std::string oldHead = old.substr(0, old.find("\r\n\r\n") + 4);
  EXPECT_EQ(oldHead.find("Transfer-Encoding"), std::string::npos) << oldHead;
  EXPECT_NE(oldHead.find("\r\nConnection: close\r\n"), std::string::npos) << oldHead;
  EXPECT_TRUE(Body(old) == grown) << Body(old).size() << " body bytes";

  const std::string current =
      Exchange("GET /grow HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(current.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(current.find("GET /next "), std::string::npos) << "the connection went on";
  EXPECT_EQ(server_->Handled, 3);
}

TEST_F(HttpServerTest, ConcurrentKeptConnectionsParkAndResume) {
  constexpr int kClients = 16;
  constexpr int kRequests = 12;
  Start(5s, 1024, [](TTestServer& server) { server.SetKeepAlive(true); });
  std::atomic<int> inOrder{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      TFile client = Connect();
      std::string pending;
      for (int r = 0; r < kRequests; r += 2) {
        const std::string first = "/c" + std::to_string(c) + "r" + std::to_string(r);
        const std::string second = "/c" + std::to_string(c) + "r" + std::to_string(r + 1);
        // Two at once, then a pause in which the connection parks.
        SendText(client.Fd(),
                 "GET " + first + " HTTP/1.1\r\n\r\nGET " + second + " HTTP/1.1\r\n\r\n");
        for (const std::string& target : {first, second}) {
          const std::string answer = ReadOneAnswer(client.Fd(), pending);
          if (Body(answer).starts_with("GET " + target + " ")) ++inOrder;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c % 4));
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(inOrder.load(), kClients * kRequests);
}

// After an answer on a kept connection, its thread waits a short while for
// the next request before the connection goes to the watcher. Whatever the
// client does next, at once or after that wait, and whether a thread may wait
// at all (not with a single thread), it is answered, cut after the read
// timeout or closed, as on any other connection.
TEST_F(HttpServerTest, KeptConnectionAfterAnAnswerIsServedOrCutWhateverComesNext) {
  enum class TExpect { Answer, CutAfterTimeout, Closed };
  struct TCase {
    std::chrono::milliseconds pause;  // after the first answer
    std::string_view next;            // then sent; nothing more follows
    bool closeAfter;                  // the client then ends its sending side
    TExpect expect;
  };
  const TCase cases[] = {
      {0ms, "GET /next HTTP/1.1\r\n\r\n", false, TExpect::Answer},
      {100ms, "GET /next HTTP/1.1\r\n\r\n", false, TExpect::Answer},
      {0ms, "GET /next HTTP/1.1\r\n", false, TExpect::CutAfterTimeout},
      {100ms, "GET /next HTTP/1.1\r\n", false, TExpect::CutAfterTimeout},
      {0ms, "", true, TExpect::Closed},
      {100ms, "", true, TExpect::Closed},
  };
  for (const size_t maxThreads : {size_t{1024}, size_t{1}}) {
    Start(/*ReadTimeout=*/300ms, 1024, [&](TTestServer& server) {
      server.SetKeepAlive(true);
      server.SetMaxThreads(maxThreads);
    });
    for (const TCase& check : cases) {
      SCOPED_TRACE(std::to_string(maxThreads) + " threads, after " +
                   std::to_string(check.pause.count()) + " ms: " + std::string(check.next));
      TFile client = Connect();
      std::string pending;
      SendText(client.Fd(), "GET /first HTTP/1.1\r\n\r\n");
      ASSERT_TRUE(Body(ReadOneAnswer(client.Fd(), pending)).starts_with("GET /first "));
      std::this_thread::sleep_for(check.pause);
      SendText(client.Fd(), check.next);
      if (check.closeAfter) ::shutdown(client.Fd(), SHUT_WR);
      const auto start = TClock::now();
      if (check.expect == TExpect::Answer) {
        EXPECT_TRUE(Body(ReadOneAnswer(client.Fd(), pending)).starts_with("GET /next "));
        continue;
      }
      EXPECT_EQ(pending + ReadToEnd(client.Fd()), "");
      const auto waited = TClock::now() - start;
      if (check.expect == TExpect::CutAfterTimeout) {
        EXPECT_GE(waited, 250ms);
      }
      EXPECT_LT(waited, 3s);
    }
    TearDown();  // the next round starts a server of its own
  }
}

// Beyond the thread bound, requests wait for a free thread and are all
// answered.
TEST_F(HttpServerTest, ConcurrentRequestsBeyondTheThreadBoundWaitTheirTurn) {
  constexpr int kClients = 24;
  Start(5s, 1024, [](TTestServer& server) { server.SetMaxThreads(4); });
  std::vector<TFile> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    SendText(clients.back().Fd(), "GET /slow HTTP/1.1\r\n\r\n");
  }
  int answered = 0;
  for (TFile& client : clients) answered += Body(ReadToEnd(client.Fd())) == "slow\n" ? 1 : 0;
  EXPECT_EQ(answered, kClients);
  EXPECT_LE(server_->MostInSlow.load(), 4);
  EXPECT_GE(server_->MostInSlow.load(), 2);
}

TEST_F(HttpServerTest, DescriptorExhaustionIsReportedOncePerBurstAndOutlived) {
  // A pool thread blocked in accept() has its descriptor number taken before
  // a connection comes, so it accepts even under a lowered limit; the
  // threads started to wait in its place are the ones that fail. Each burst
  // brings more clients than threads can wait from earlier bursts, and every
  // handler waits until all of its burst are in, so none frees its
  // descriptor early.
  const int kClientsPerBurst[] = {8, 24};
  Start();
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  const size_t descriptors = SettledDescriptorCount();
  for (const int burstClients : kClientsPerBurst) {
    // Each burst starts from the same state: the server has closed the
    // connections of the previous one, and the previous burst is over (a
    // second without failure has passed).
    ASSERT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == descriptors; }));
    std::this_thread::sleep_for(1100ms);
    server_->GateSize += burstClients;
    std::vector<TFile> clients;
    for (int i = 0; i < burstClients; ++i) {
      clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(clients.back().IsOpen());
    }
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit exhausted = original;
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    for (TFile& client : clients) {
      ConnectSocket(client.Fd());
      SendText(client.Fd(), "GET /gate HTTP/1.1\r\n\r\n");
    }
    std::this_thread::sleep_for(350ms);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    for (TFile& client : clients) EXPECT_EQ(Body(ReadToEnd(client.Fd())), "gate open\n");
  }
  const std::string expected = "Start: Accept failed: " + std::string(strerror(EMFILE));
  EXPECT_EQ(server_->ErrorReports(), std::vector<std::string>({expected, expected}));
}

TEST_F(HttpServerTest, DeactivateEndsActivate) {
  Start();
  server_->Deactivate();
  EXPECT_TRUE(WaitUntil([this] { return activateReturned_.load(); }, 2s));
  listener_.join();
  EXPECT_FALSE(activateFailed_);
  TFile client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(client.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

TEST_F(HttpServerTest, ActivateThrowsWhenThePortIsTaken) {
  Start();
  auto second = std::make_shared<TTestServer>();
  second->SetPort(port_);
  EXPECT_THROW(second->Activate(), std::system_error);
}

}  // namespace
}  // namespace tesk
