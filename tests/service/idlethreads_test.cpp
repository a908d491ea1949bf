// Threads follow requests, not connections: the real binary with kept
// connections, 1,000 clients that connect and send nothing and 1,000 idle
// kept connections, while other clients are served. Idle and silent
// connections wait in one watcher, so the thread count stays near the
// requests in progress and falls back when the clients leave.
//
// A thread per connection used to hold 2,000 threads for such clients.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/teskprocess.h"
#include "util/fileio.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::TTeskProcess;

constexpr int kSilentClients = 1000;
constexpr int kIdleKeptClients = 1000;
// Well above what the requests in progress need (a few busy clients, the
// service's own threads), far below a thread per connection.
constexpr size_t kThreadBound = 100;

size_t ThreadCount(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/task", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    ++count;
  }
  return count;
}

// Room for the test's own 2,000 sockets.
void RaiseOwnDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

class IdleThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RaiseOwnDescriptorLimit();
    const testing::TTempDir& dir = tesk_.Dir();
    dir.Write("public/app.css", "body{}");
    port_ = testing::FreePort();
    tesk_.SetSystemConfig("{\"Port\": " + std::to_string(port_) + ", \"PublicPath\": \"" +
                          dir.Path() + "/public\", \"RoutePath\": \"" + dir.Path() +
                          "/routes\", \"SessionPath\": \"" + dir.Path() +
                          "/sessions\", \"SessionName\": \"sid\", \"SessionLifeTime\": 3600, "
                          "\"KeepAlive\": true}");
    tesk_.Start({"-r"});
    ASSERT_TRUE(TTeskProcess::WaitForPort(port_)) << tesk_.Log();
  }

  // A kept connection that has had one answer and now waits idle; closed
  // when the request could not be made.
  TFile IdleKeptConnection() {
    TFile socket(testing::ConnectLoopback(port_));
    const std::string request = "GET /app.css HTTP/1.1\r\nHost: t\r\n\r\n";
    ::send(socket.Fd(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    while (answer.find("body{}") == std::string::npos) {
      const ssize_t got = ::recv(socket.Fd(), buffer, sizeof buffer, 0);
      if (got <= 0) return TFile();
      answer.append(buffer, static_cast<size_t>(got));
    }
    return socket;
  }

  TTeskProcess tesk_;
  uint16_t port_ = 0;
};

TEST_F(IdleThreadsTest, SilentAndIdleConnectionsHoldNoThread) {
  const pid_t pid = tesk_.Pid();
  std::vector<TFile> silent;
  for (int i = 0; i < kSilentClients; ++i) silent.emplace_back(testing::ConnectLoopback(port_));
  std::vector<TFile> kept;
  for (int i = 0; i < kIdleKeptClients; ++i) kept.push_back(IdleKeptConnection());
  const size_t keptOpen =
      std::count_if(kept.begin(), kept.end(), [](const TFile& f) { return f.IsOpen(); });
  EXPECT_EQ(keptOpen, static_cast<size_t>(kIdleKeptClients));

  // Other clients, one request per connection, while the idle ones wait
  // (kept ones are closed after 5 idle seconds: the load stays shorter).
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      while (!done.load()) {
        const std::string answer = testing::RawExchange(
            port_, "GET /app.css HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        if (answer.ends_with("body{}")) served.fetch_add(1);
      }
    });
  }
  size_t peak = 0;
  for (auto until = std::chrono::steady_clock::now() + 2s;
       std::chrono::steady_clock::now() < until;) {
    peak = std::max(peak, ThreadCount(pid));
    std::this_thread::sleep_for(20ms);
  }
  done = true;
  for (std::thread& client : clients) client.join();
  std::printf("peak threads %zu with %d silent and %zu idle kept connections, %d served\n", peak,
              kSilentClients, keptOpen, served.load());
  EXPECT_LE(peak, kThreadBound);
  EXPECT_GT(served.load(), 100);

  silent.clear();
  kept.clear();
  // Nothing held a thread, so nothing needs to be given back: the count
  // stays low once the clients have gone.
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(ThreadCount(pid), kThreadBound);
  EXPECT_EQ(testing::RawExchange(port_, "GET /app.css HTTP/1.1\r\nHost: t\r\n\r\n").substr(0, 15),
            "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tesk
