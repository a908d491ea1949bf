// The real binary run as in production: the health and metrics paths, the
// access log under load and rotation, SIGHUP and SIGTERM while clients are
// being served, a port already in use, and a run by a user without root
// from a configuration file of its own.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/site.h"
#include "support/sqlitefile.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::ConnectLoopback;
using testing::StatusCode;
using testing::TAnswer;
using testing::TSite;
using testing::TTeskProcess;

constexpr const char* kFile = "hello\n";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of the sample line `name` (labels included) of a metrics text;
// -1 when it is missing.
double Sample(const std::string& metrics, const std::string& name) {
  for (const std::string& line : Lines(metrics)) {
    if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

// An IPv4 address of this machine outside 127.0.0.0/8, or "" when it has
// none. Connections to it stay on the machine, but their peer address is
// not a loopback one.
std::string OwnOtherAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                sizeof text);
    if (!std::string(text).starts_with("127.")) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Sends request to address:port and returns the status code of the answer.
int StatusFrom(const std::string& address, uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    return 0;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string answer = testing::ReadUntilClosed(fd);
  ::close(fd);
  return StatusCode(testing::SplitAnswer(answer, true));
}

// Runs promtool's metrics check on text; its output, with the exit status.
std::string PromtoolCheck(const testing::TTempDir& dir, const std::string& text) {
  const std::string path = dir.Write("metrics.txt", text);
  const std::string command = "promtool check metrics < '" + path + "' 2>&1; echo status=$?";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  if (pipe != nullptr) ::pclose(pipe);
  return output;
}

// A site with a static file, a SQLite route and the production settings.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string db = site_.Dir() + "/site.db";
    testing::ExecSqlite(db, "create table t (v text); insert into t values ('A');");
    site_.AddPublicFile("a.txt", kFile);
    site_.AddRoute("value.json", Route("/api/value"));
    site_.AddConfig("\"DB\": {\"driver\": \"sqlite\", \"database\": \"" + db +
                    "\", \"pool_size\": 2}, \"HealthPath\": \"/healthz\", \"ReadyPath\": "
                    "\"/readyz\", \"MetricsPath\": \"/metrics\", \"AccessLog\": \"" +
                    AccessLogPath() + "\", \"TrustedProxies\": \"127.0.0.1\"");
  }

  static std::string Route(const std::string& url) {
    return "{\"url\": \"" + url +
           "\", \"get\": {\"enabled\": true, \"execute\": \"read\", \"sql\": \"select v from t\","
           " \"action\": {\"return\": \"json\"}}}";
  }

  std::string AccessLogPath() const { return site_.Dir() + "/access/access.log"; }

  // Every line of the access log and of its rotated files.
  std::vector<std::string> AccessLogLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(site_.Dir() + "/access")) {
      for (std::string& line : Lines(testing::ReadFileBytes(entry.path()))) {
        lines.push_back(std::move(line));
      }
    }
    return lines;
  }

  // A connection that sent half a request head, by the time a thread is
  // reading it.
  int StartHalfARequest() {
    const int fd = ConnectLoopback(site_.Port());
    const std::string head = "GET /a.txt HTTP/1.1\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(300ms);
    return fd;
  }

  // SIGTERM's end: status 0 and "Shutting down..." once.
  void ExpectCleanExit(std::chrono::milliseconds within) {
    EXPECT_EQ(site_.Process().WaitExit(within), std::optional<int>(0));
    const std::vector<std::string> messages = site_.Process().LogMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Shutting down..."), 1)
        << site_.Process().Log();
  }

  TSite site_;
};

TEST_F(OperationsTest, HealthAndReadinessAnswerWithoutSessionOrRequestLine) {
  site_.Start();
  for (const char* path : {"/healthz", "/readyz"}) {
    const TAnswer answer = site_.Get(path);
    EXPECT_EQ(StatusCode(answer), 200) << path;
    EXPECT_EQ(answer.Body, "ok\n") << path;
    EXPECT_FALSE(answer.Header("Set-Cookie").has_value()) << path;
  }
  EXPECT_TRUE(site_.SessionDirEntries().empty());
  EXPECT_FALSE(Contains(site_.Process().Log(), "\tRequest\t")) << site_.Process().Log();
  // Only the configured paths are taken: others go on to 404.
  EXPECT_EQ(StatusCode(site_.Get("/health")), 404);
}

TEST_F(OperationsTest, MetricsPassPromtoolAndCountWhatWasServed) {
  site_.Start();
  const std::string before = site_.Get("/metrics").Body;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(StatusCode(site_.Get("/a.txt")), 200);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(StatusCode(site_.Get("/missing")), 404);
  ASSERT_EQ(StatusCode(site_.Get("/api/value")), 200);
  ASSERT_EQ(site_.Reload().Body, "Reloaded.\n");
  const TAnswer answer = site_.Get("/metrics");
  ASSERT_EQ(StatusCode(answer), 200);
  EXPECT_EQ(answer.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& after = answer.Body;
  EXPECT_EQ(PromtoolCheck(site_.Process().Dir(), after), "status=0\n") << after;

  // The first scrape is counted once it was answered: it shows in the second.
  struct TCase {
    const char* Name;
    double Moved;
  } cases[] = {
      {"tesk_http_requests_total{code=\"2xx\"}", 3 + 1 + 1 + 1},
      {"tesk_http_requests_total{code=\"4xx\"}", 2},
      {"tesk_route_requests_total{route=\"static\"}", 3},
      {"tesk_route_requests_total{route=\"404\"}", 2},
      {"tesk_route_requests_total{route=\"/api/value\"}", 1},
      {"tesk_route_requests_total{route=\"reload\"}", 1},
      {"tesk_route_requests_total{route=\"metrics\"}", 1},
      {"tesk_reloads_total", 1},
      {"tesk_sessions_created_total", 3 + 2 + 1 + 1},
      {"tesk_http_request_duration_seconds_count", 8},
      {"tesk_response_body_bytes_total",
       static_cast<double>(3 * std::string(kFile).size() + before.size() +
                           std::string("{\"Result\":[{\"v\":\"A\"}], \"Affected\": 0}\n").size() +
                           std::string("Reloaded.\n").size())},
  };
  for (const TCase& c : cases) {
    const double was = std::max(Sample(before, c.Name), 0.0);
    EXPECT_EQ(Sample(after, c.Name) - was, c.Moved) << c.Name << "\n" << after;
  }
  EXPECT_EQ(Sample(after, "tesk_db_pool_connections{state=\"in_use\"}"), 0);
  EXPECT_GE(Sample(after, "tesk_db_pool_connections{state=\"open\"}"), 1);
  EXPECT_GT(Sample(after, "process_open_fds"), 3);
  EXPECT_GT(Sample(after, "process_threads"), 1);
  EXPECT_GT(Sample(after, "process_start_time_seconds"), 1.7e9);
}

// Off loopback, the metrics go only to a bearer of the reload secret.
TEST_F(OperationsTest, MetricsOffLoopbackNeedTheSecret) {
  const std::string address = OwnOtherAddress();
  if (address.empty()) GTEST_SKIP() << "no address outside 127.0.0.0/8";
  site_.Start();
  const auto status = [&](const std::string& authorization) {
    return StatusFrom(address, site_.Port(),
                      "GET /metrics HTTP/1.1\r\nHost: x\r\n" + authorization + "\r\n");
  };
  EXPECT_EQ(status(""), 403);
  EXPECT_EQ(status("Authorization: Bearer wrong\r\n"), 403);
  EXPECT_EQ(status("Authorization: Bearer " + site_.Secret() + "x\r\n"), 403);
  EXPECT_EQ(status("Authorization: " + site_.Secret() + "\r\n"), 403);
  EXPECT_EQ(status("Authorization: Bearer " + site_.Secret() + "\r\n"), 200);
  EXPECT_FALSE(Contains(site_.Process().Log(), site_.Secret()));
  EXPECT_FALSE(Contains(testing::ReadFileBytes(AccessLogPath()), site_.Secret()));
}

// Clients on several threads while the log is renamed away again and
// again: every answered request is in exactly one of the files, whole.
TEST_F(OperationsTest, AccessLogHasEveryRequestOnceAcrossRotations) {
  site_.Start();
  constexpr int kThreads = 4;
  constexpr int kRequests = 60;
  std::atomic<bool> loaded{false};
  std::thread rotator([&] {
    for (int i = 0; !loaded; ++i) {
      std::error_code ignored;
      std::filesystem::rename(AccessLogPath(), AccessLogPath() + "." + std::to_string(i), ignored);
      std::this_thread::sleep_for(15ms);
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int thread = 0; thread < kThreads; ++thread) {
    clients.emplace_back([&, thread] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string target = "/a.txt?n=" + std::to_string(thread) + "-" + std::to_string(i);
        // Odd requests come through the trusted proxy on loopback.
        const std::string forwarded =
            i % 2 ? "X-Forwarded-For: 203.0.113." + std::to_string(thread) + "\r\n" : "";
        const TAnswer answer =
            site_.Raw("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + forwarded + "\r\n");
        if (StatusCode(answer) == 200) ++answered;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  loaded = true;
  rotator.join();
  ASSERT_EQ(answered, kThreads * kRequests);

  std::map<std::string, int> seen;
  for (const std::string& line : AccessLogLines()) {
    ASSERT_TRUE(line.starts_with("{\"time\":\"") && line.ends_with("\"session\":false}")) << line;
    const size_t target = line.find("\"target\":\"") + 10;
    const std::string name = line.substr(target, line.find('"', target) - target);
    ++seen[name];
    const int i = std::stoi(name.substr(name.find('-') + 1));
    const std::string client = i % 2 ? "203.0.113." + name.substr(9, 1) : "127.0.0.1";
    EXPECT_TRUE(Contains(line, "\"client\":\"" + client + "\"")) << line;
    EXPECT_TRUE(Contains(line, "\"method\":\"GET\",")) << line;
    EXPECT_TRUE(Contains(line, "\"status\":200,\"bytes\":6,\"duration_us\":")) << line;
    EXPECT_TRUE(Contains(line, "\"route\":\"static\"")) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRequests));
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
}

// SIGHUP reloads as the reload URL does while clients keep coming: none of
// them fails, and a route added before the last signal is served after it.
TEST_F(OperationsTest, SighupReloadsWithoutLosingRequests) {
  site_.Start();
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> clients;
  for (int thread = 0; thread < 3; ++thread) {
    clients.emplace_back([&] {
      while (!stop) {
        const int code = StatusCode(site_.Get("/api/value"));
        ++(code == 200 ? ok : failed);
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(60ms);
    if (i == 4) site_.AddRoute("added.json", Route("/api/added"));
    site_.Process().Signal(SIGHUP);
  }
  // Signals sent while one is being handled may merge; these are spaced.
  for (int i = 0; i < 500 && Sample(site_.Get("/metrics").Body, "tesk_reloads_total") < 5; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  stop = true;
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(StatusCode(site_.Get("/api/added")), 200);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(ok, 0);
  EXPECT_TRUE(site_.Process().Running());
  const std::string metrics = site_.Get("/metrics").Body;
  EXPECT_EQ(Sample(metrics, "tesk_reloads_total"), 5) << metrics;
  const std::vector<std::string> messages = site_.Process().LogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Loading routes..."), 1 + 5);
}

// A request still arriving when SIGTERM comes is answered within the grace,
// while new connections are refused and an idle kept connection is closed
// at once; then the process ends with status 0.
TEST_F(OperationsTest, SigtermLetsRequestsInFlightFinish) {
  site_.AddConfig("\"KeepAlive\": true, \"ShutdownGrace\": 5");
  site_.Start();
  const int idle = ConnectLoopback(site_.Port());
  const std::string kept = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(idle, kept.data(), kept.size(), MSG_NOSIGNAL);
  char buffer[4096];
  ASSERT_GT(::recv(idle, buffer, sizeof buffer, 0), 0);
  const int slow = StartHalfARequest();

  const auto signalled = std::chrono::steady_clock::now();
  site_.Process().Signal(SIGTERM);
  // The idle kept connection ends at once.
  EXPECT_EQ(::recv(idle, buffer, sizeof buffer, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
  ::close(idle);
  int refused = -1;
  for (int i = 0; i < 100 && (refused = ConnectLoopback(site_.Port())) >= 0; ++i) {
    ::close(refused);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(refused, 0) << "new connections are still accepted";
  EXPECT_TRUE(site_.Process().Running());

  const std::string rest = "Host: x\r\nConnection: close\r\n\r\n";
  ::send(slow, rest.data(), rest.size(), MSG_NOSIGNAL);
  const std::string answer = testing::ReadUntilClosed(slow);
  ::close(slow);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with(kFile)) << answer;
  ExpectCleanExit(5s);
}

// A request that never completes holds the stop only for the grace.
TEST_F(OperationsTest, SigtermEndsAfterTheGrace) {
  site_.AddConfig("\"ShutdownGrace\": 1");
  site_.Start();
  const int stalled = StartHalfARequest();
  const auto signalled = std::chrono::steady_clock::now();
  site_.Process().Signal(SIGTERM);
  ExpectCleanExit(4s);
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 900ms);
  EXPECT_TRUE(Contains(site_.Process().Log(),
                       "\tWarn\tStop\tRequests still in flight after the shutdown grace\n"));
  ::close(stalled);
}

TEST(PortInUseTest, LogsAnErrorAndFails) {
  // Held the way the service itself listens: on every address.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t port = ntohs(address.sin_port);

  TSite site;
  TTeskProcess& tesk = site.Process();
  std::string config = site.ConfigText();
  const std::string ownPort = "\"Port\": " + std::to_string(site.Port());
  config.replace(config.find(ownPort), ownPort.size(), "\"Port\": " + std::to_string(port));
  tesk.SetSystemConfig(config);
  tesk.SetProgramConfig(config);
  tesk.Start({"-r"});
  const std::optional<int> status = tesk.WaitExit(10s);
  ::close(holder);
  ASSERT_TRUE(status.has_value()) << "still running with nothing listening";
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(Contains(tesk.Log(), "\tError\tStart\tCannot listen on port " + std::to_string(port) +
                                       ": Address already in use\n"))
      << tesk.Log();
}

// The demo as an ordinary user runs it: no mount namespace, no root, every
// file under a directory of its own, named by --config.
TEST(NonRootRunTest, DemoServesFromItsOwnConfiguration) {
  testing::TTempDir dir;
  const std::string source = TESK_SOURCE_DIR;
  const uint16_t port = testing::FreePort();
  testing::ExecSqlite(dir / "demo.db", testing::ReadFileBytes(source + "/demo/schema.sql"));
  dir.Write("tesk.json",
            "{\"Port\": " + std::to_string(port) + ", \"PublicPath\": \"" + source +
                "/demo/public\", \"RoutePath\": \"" + source +
                "/demo/routes\", \"SessionPath\": \"" + dir.Path() +
                "/sessions\", \"SessionName\": \"tesk_sid\", \"SessionLifeTime\": "
                "3600, \"File404\": \"404.html\", \"DB\": {\"driver\": \"sqlite\", \"database\": "
                "\"" +
                dir.Path() + "/demo.db\"}, \"LogFile\": \"" + dir.Path() +
                "/tesk.log\", \"HealthPath\": \"/healthz\"}");
  const std::string chown =
      "chown -R nobody:nogroup '" + dir.Path() + "' && chmod 755 '" + dir.Path() + "'";
  ASSERT_EQ(std::system(chown.c_str()), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string config = dir / "tesk.json";
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
            TESK_BINARY, "-r", "--config", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct TKillOnExit {
    pid_t Pid;
    ~TKillOnExit() {
      if (::kill(Pid, SIGKILL) == 0) ::waitpid(Pid, nullptr, 0);
    }
  } guard{pid};
  ASSERT_TRUE(TTeskProcess::WaitForPort(port)) << testing::ReadFileBytes(dir / "tesk.log");
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
            std::filesystem::canonical(TESK_BINARY));
  const std::string status = testing::ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
  EXPECT_TRUE(Contains(status, "\nUid:\t65534\t65534\t65534\t65534\n")) << status;

  const auto get = [port](const std::string& target) {
    return testing::SplitAnswer(
        testing::RawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"), true);
  };
  EXPECT_EQ(get("/healthz").Body, "ok\n");
  EXPECT_EQ(StatusCode(get("/")), 200);
  const TAnswer books = get("/api/books");
  EXPECT_EQ(StatusCode(books), 200) << books.Body;
  EXPECT_TRUE(books.Body.starts_with("{\"Result\":[{")) << books.Body;
  EXPECT_EQ(StatusCode(get("/nothing-here")), 404);

  TTeskProcess::WaitUntilSignalsHandled(pid);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int exitStatus = -1;
  for (int i = 0; i < 300 && ::waitpid(pid, &exitStatus, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
  const std::string log = testing::ReadFileBytes(dir / "tesk.log");
  // Only a start that found the sweeper's configuration (here the same
  // file) shuts down with this line.
  EXPECT_TRUE(Contains(log, "\tInfo\tStop\tShutting down...\n")) << log;
}

}  // namespace
}  // namespace tesk
