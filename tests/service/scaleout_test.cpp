// Two real tesk processes sharing their sessions in the database, behind a
// real HAProxy on loopback (round robin, health checks): a visitor logs in
// through one instance and is known to the other, stores and logs out
// through either, and keeps being served when one instance dies. Also the
// command line around the table: --check reports it missing and
// --init-sessions creates it.
//
// Needs the test database servers and Debian's haproxy.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/site.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::StatusCode;
using testing::TAnswer;
using testing::TSite;

constexpr const char* kHaproxy = "/usr/sbin/haproxy";
constexpr const char* kTable = "tesk_sessions_scaleout";

struct TServerCase {
  const char* Name;
  testing::TSiteDatabase (*Database)();
  std::string (*Sql)(const std::string& statements);
};

const TServerCase kPostgres{"PostgreSQL", &testing::PostgresDatabase, &testing::PostgresSql};
const TServerCase kMariaDb{"MariaDB", &testing::MariaDbDatabase, &testing::MariaDbSql};

// HAProxy in the foreground as a child of the test, balancing round robin
// over the given loopback ports with a health check every 200 ms; a request
// that cannot reach its server is sent to the other.
class THaproxy {
 public:
  THaproxy(const std::string& dir, const std::vector<uint16_t>& servers) {
    std::string config =
        "global\n  maxconn 200\n"
        "defaults\n  mode http\n  timeout connect 1s\n  timeout client 10s\n"
        "  timeout server 10s\n  retries 3\n  option redispatch\n"
        "frontend web\n  bind 127.0.0.1:" +
        std::to_string(port_) +
        "\n  default_backend tesk\n"
        "backend tesk\n  balance roundrobin\n  option httpchk GET /health.txt\n";
    for (size_t i = 0; i < servers.size(); ++i) {
      config += "  server t" + std::to_string(i) + " 127.0.0.1:" + std::to_string(servers[i]) +
                " check inter 200 fall 1 rise 1\n";
    }
    const std::string path = dir + "/haproxy.cfg";
    std::ofstream(path) << config;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(kHaproxy, kHaproxy, "-db", "-q", "-f", path.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~THaproxy() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  THaproxy(const THaproxy&) = delete;
  THaproxy& operator=(const THaproxy&) = delete;

  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = testing::FreePort();
  pid_t pid_ = -1;
};

class ScaleOutTest : public ::testing::TestWithParam<const TServerCase*> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kHaproxy)) FAIL() << "haproxy is not installed";
    GetParam()->Sql(std::string("drop table if exists ") + kTable + ";");
    for (TSite& site : sites_) Configure(site);
  }

  void Configure(TSite& site) {
    site.SetDatabase(GetParam()->Database());
    site.AddConfig(std::string("\"SessionStore\": \"database\", \"SessionTable\": \"") + kTable +
                   "\"");
    site.AddPublicFile("health.txt", "ok");
    site.AddPublicFile("404.html", "gone");
    site.AddRoute("login.json", testing::kMemberLoginRoute);
    site.AddRoute("note.json", R"j({"url": "/api/note",
      "post": {"enabled": true, "execute": "read",
        "sql": "select :note as note",
        "fields": [{"name": "note", "escape": "string"}],
        "session_conditions": [{"field": "role", "s_operator": "=", "value": "member"}],
        "action": {"return": "json", "session_set": "RESULT_FIRST_ROW"}}})j");
    site.AddRoute("logout.json", R"j({"url": "/api/logout",
      "post": {"enabled": true, "execute": "read",
        "sql": "select '' as role, '' as login",
        "action": {"return": "json", "session_set": "RESULT_FIRST_ROW"}}})j");
    site.AddRoute("me.json", R"j({"url": "/api/me",
      "get": {"enabled": true, "execute": "read",
        "sql": "select :_session_login as login, :_session_note as note",
        "fields": [{"name": "_session_login", "escape": "string"},
                   {"name": "_session_note", "escape": "string"}],
        "session_conditions": [{"field": "role", "s_operator": "=", "value": "member"}],
        "action": {"return": "json"}}})j");
  }

  // Writes the configuration and runs the first instance's binary with args.
  int RunCommand(const std::string& arg) {
    sites_[0].Process().SetSystemConfig(sites_[0].ConfigText());
    return sites_[0].Process().RunToEnd({arg});
  }

  void StartAll() {
    ASSERT_EQ(RunCommand("--init-sessions"), 0) << sites_[0].Process().Stdout();
    for (TSite& site : sites_) ASSERT_NO_FATAL_FAILURE(site.Start());
    proxy_.emplace(sites_[0].Dir(), std::vector<uint16_t>{sites_[0].Port(), sites_[1].Port()});
    ASSERT_TRUE(testing::TTeskProcess::WaitForPort(proxy_->Port()));
    // Both servers up in the proxy's eyes.
    std::this_thread::sleep_for(600ms);
  }

  TAnswer Send(const std::string& method, const std::string& target, const std::string& cookie,
               const std::string& form = "") {
    std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (!cookie.empty()) request += "Cookie: sid=" + cookie + "\r\n";
    if (method == "POST") {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(form.size()) + "\r\n";
    }
    const std::string wire = testing::RawExchange(proxy_->Port(), request + "\r\n" + form);
    return testing::SplitAnswer(wire, !wire.empty());
  }

  // Logs in as login through the proxy; returns the session identifier.
  std::string LogIn(const std::string& login) {
    const TAnswer answer = Send("POST", "/api/login", "", "login=" + login);
    EXPECT_EQ(StatusCode(answer), 200) << answer.StatusLine() << answer.Body;
    return TSite::SessionOf(answer);
  }

  // How many requests for target each instance logged.
  int RequestsLogged(TSite& site, const std::string& target) {
    int count = 0;
    for (const std::string& message : site.Process().LogMessages()) {
      if (message.find(target + " - GET") != std::string::npos) ++count;
    }
    return count;
  }

  TSite sites_[2];
  std::optional<THaproxy> proxy_;
};

TEST_P(ScaleOutTest, CheckReportsTheMissingTableUntilInitCreatesIt) {
  EXPECT_EQ(RunCommand("--check"), 1);
  EXPECT_NE(
      sites_[0].Process().Stdout().find("session table \"" + std::string(kTable) + "\" is missing"),
      std::string::npos)
      << sites_[0].Process().Stdout();
  ASSERT_EQ(RunCommand("--init-sessions"), 0) << sites_[0].Process().Stdout();
  RunCommand("--check");
  EXPECT_EQ(sites_[0].Process().Stdout().find("session table"), std::string::npos)
      << sites_[0].Process().Stdout();
  EXPECT_NE(RunCommand("--init-sessions"), 0) << "an existing table is left alone";
}

TEST_P(ScaleOutTest, ASessionIsSharedByBothInstances) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const std::string sid = LogIn("ann");
  ASSERT_FALSE(sid.empty());
  // Round robin: consecutive requests alternate between the instances.
  for (int i = 0; i < 4; ++i) {
    const TAnswer me = Send("GET", "/api/me", sid);
    EXPECT_EQ(StatusCode(me), 200) << i;
    EXPECT_NE(me.Body.find("\"login\":\"ann\""), std::string::npos) << me.Body;
  }
  EXPECT_EQ(StatusCode(Send("POST", "/api/note", sid, "note=hello")), 200);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(Send("GET", "/api/me", sid).Body.find("\"note\":\"hello\""), std::string::npos);
  }
  EXPECT_GT(RequestsLogged(sites_[0], "/api/me"), 0);
  EXPECT_GT(RequestsLogged(sites_[1], "/api/me"), 0);

  EXPECT_EQ(StatusCode(Send("POST", "/api/logout", sid)), 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(StatusCode(Send("GET", "/api/me", sid)), 403) << i;
}

TEST_P(ScaleOutTest, TheOtherInstanceServesEveryVisitorWhenOneDies) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  std::vector<std::string> visitors;
  for (int i = 0; i < 4; ++i) visitors.push_back(LogIn("v" + std::to_string(i)));

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  std::thread load([&] {
    // Goes on until stopped, 2.3 s in, however fast the requests are; the
    // count only bounds it should the stop never come.
    for (int i = 0; i < 200000 && !stop; ++i) {
      const TAnswer me = Send("GET", "/api/me", visitors[i % visitors.size()]);
      StatusCode(me) == 200 ? ++served : ++refused;
    }
  });
  std::this_thread::sleep_for(300ms);
  sites_[1].Process().Kill();
  // The request the dying instance was answering cannot be retried; the
  // health check takes the instance out within its 200 ms interval.
  std::this_thread::sleep_for(500ms);
  const int servedAtSettle = served;
  const int refusedAtSettle = refused;
  std::this_thread::sleep_for(1500ms);
  stop = true;
  load.join();
  EXPECT_LE(refusedAtSettle, 1) << "only a request in flight at the kill is lost";
  EXPECT_GT(served, servedAtSettle + 20) << "served on after the kill";
  EXPECT_EQ(refused, refusedAtSettle) << "every visitor is served by the other instance";
}

INSTANTIATE_TEST_SUITE_P(Servers, ScaleOutTest, ::testing::Values(&kPostgres, &kMariaDb),
                         [](const auto& info) { return std::string(info.param->Name); });

}  // namespace
}  // namespace tesk
