// The real binary under "ulimit -n 256" and 128 clients sending one request
// per connection: no request ends without an answer (every one gets the file
// byte for byte, or a 503 when no descriptor is left), the log says what
// happened, and the descriptors come back once the load is over.
//
// Under such a load the service used to run out of descriptors (answered
// connections waited in the lingering closer, their number growing with the
// request rate) and then closed requests it had accepted without a byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/teskprocess.h"
#include "util/fileio.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::TTeskProcess;

constexpr rlim_t kDescriptorLimit = 256;
constexpr int kClients = 128;
constexpr const char* kLoadSeconds = "4";
// Clients that connect and send nothing: the server holds a socket for each
// until the read timeout, so these leave the load too few descriptors.
constexpr int kStalledClients = 230;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

size_t DescriptorCount(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    ++count;
  }
  return count;
}

// The descriptor count of pid once it stays the same for 200 ms.
size_t SettledDescriptorCount(pid_t pid) {
  size_t count = DescriptorCount(pid);
  for (int unchanged = 0; unchanged < 20;) {
    std::this_thread::sleep_for(10ms);
    const size_t now = DescriptorCount(pid);
    unchanged = now == count ? unchanged + 1 : 0;
    count = now;
  }
  return count;
}

// Runs command and returns what it printed on standard output.
std::string Output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  ::pclose(pipe);
  return output;
}

// The key=value pairs of the load client's summary line.
std::map<std::string, std::string> Summary(const std::string& output) {
  std::map<std::string, std::string> pairs;
  const size_t line = output.rfind("summary ");
  if (line == std::string::npos) return pairs;
  std::istringstream fields(output.substr(line + 8));
  for (std::string field; fields >> field;) {
    const size_t equals = field.find('=');
    if (equals != std::string::npos) pairs[field.substr(0, equals)] = field.substr(equals + 1);
  }
  return pairs;
}

uint64_t Count(const std::map<std::string, std::string>& pairs, const std::string& key) {
  const auto pair = pairs.find(key);
  return pair == pairs.end() ? 0 : std::stoull(pair->second);
}

// log records of the given type and section.
size_t CountRecords(const std::string& log, const std::string& typeAndSection,
                    const std::string& messageStart = "") {
  size_t count = 0;
  const std::string needle = "\t" + typeAndSection + "\t" + messageStart;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class DescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::TTempDir& dir = tesk_.Dir();
    std::string body(1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
    file_ = dir.Write("public/file1k.bin", body);
    port_ = testing::FreePort();
    tesk_.SetSystemConfig("{\"Port\": " + std::to_string(port_) + ", \"PublicPath\": \"" +
                          dir.Path() + "/public\", \"RoutePath\": \"" + dir.Path() +
                          "/routes\", \"SessionPath\": \"" + dir.Path() +
                          "/sessions\", \"SessionName\": \"sid\", \"SessionLifeTime\": 3600}");
    tesk_.SetDescriptorLimit(kDescriptorLimit, kDescriptorLimit);  // as "ulimit -n 256"
    tesk_.Start({"-r"});
    ASSERT_TRUE(TTeskProcess::WaitForPort(port_)) << tesk_.Log();
    ASSERT_TRUE(tesk_.WaitForLog("Open files limit: " + std::to_string(kDescriptorLimit)));
    // A valid session, so that the load reads a session file but writes none.
    const std::string first = Get();
    const size_t cookie = first.find("Set-Cookie: sid=");
    ASSERT_NE(cookie, std::string::npos) << first;
    sid_ = first.substr(cookie + 16, 32);
    idle_ = SettledDescriptorCount(tesk_.Pid());
  }

  std::string Get() {
    return testing::RawExchange(port_,
                                "GET /file1k.bin HTTP/1.1\r\nCookie: sid=" + sid_ + "\r\n\r\n");
  }

  // Runs the load client and checks its answers: every one is the file,
  // byte for byte, or a 503; none is empty, cut, wrong or late, and every
  // connection was taken. Returns the client's summary.
  std::map<std::string, std::string> RunLoad() {
    const std::string output =
        Output(std::string(TESK_LOADCLIENT) + " --port " + std::to_string(port_) +
               " --path /file1k.bin --expect-body " + file_ + " --header 'Cookie: sid=" + sid_ +
               "' --concurrency " + std::to_string(kClients) + " --duration " + kLoadSeconds);
    std::printf("%s", output.c_str());
    std::map<std::string, std::string> summary = Summary(output);
    EXPECT_FALSE(summary.empty()) << output;
    EXPECT_EQ(Count(summary, "bad"), 0u) << output;
    EXPECT_EQ(Count(summary, "whole") + Count(summary, "unavailable"), Count(summary, "requests"))
        << output;
    EXPECT_GT(Count(summary, "whole"), 100u) << output;
    return summary;
  }

  // The descriptors come back to their idle level, and the service serves
  // on (a success also writes a burst report that could not be written
  // during the burst).
  void ExpectRecovered() {
    EXPECT_TRUE(WaitUntil([&] { return DescriptorCount(tesk_.Pid()) <= idle_; }, 5s))
        << DescriptorCount(tesk_.Pid()) << " open, " << idle_ << " when idle";
    EXPECT_EQ(Get().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  }

  // The log says what happened: a request line for every whole answer (and
  // the three exchanges around the load), a "Service Unavailable" line when
  // there were 503 answers (one per burst), and no request that failed
  // otherwise.
  void ExpectLogSaysWhatHappened(const std::map<std::string, std::string>& summary) {
    const std::string log = tesk_.Log();
    EXPECT_GE(CountRecords(log, "Info\tRequest"), Count(summary, "whole") + 3);
    const size_t unavailableLines = CountRecords(log, "Error\tRequest", "Service Unavailable: ");
    EXPECT_EQ(unavailableLines > 0, Count(summary, "unavailable") > 0) << log;
    EXPECT_LE(unavailableLines, Count(summary, "unavailable"));
    EXPECT_EQ(CountRecords(log, "Error\tRequest", "Failed "), 0u);
  }

  TTeskProcess tesk_;
  std::string file_;
  uint16_t port_ = 0;
  std::string sid_;
  size_t idle_ = 0;
};

TEST_F(DescriptorLimitTest, LoadIsAnsweredWholeAndTheDescriptorsReturn) {
  const std::map<std::string, std::string> summary = RunLoad();
  ExpectRecovered();
  ExpectLogSaysWhatHappened(summary);
}

TEST_F(DescriptorLimitTest, LoadWhileDescriptorsRunOutIsAnsweredWholeOr503) {
  std::vector<TFile> stalled;
  for (int i = 0; i < kStalledClients; ++i) stalled.emplace_back(testing::ConnectLoopback(port_));
  // The server takes a client that sends nothing after about a second.
  ASSERT_TRUE(
      WaitUntil([&] { return DescriptorCount(tesk_.Pid()) >= idle_ + kStalledClients; }, 10s))
      << DescriptorCount(tesk_.Pid());
  const std::map<std::string, std::string> summary = RunLoad();
  stalled.clear();
  ExpectRecovered();
  ExpectLogSaysWhatHappened(summary);
  // Running out was noticed and said.
  const std::string log = tesk_.Log();
  EXPECT_GT(CountRecords(log, "Error\tStart", "Accept failed: Too many open files") +
                CountRecords(log, "Error\tRequest", "Service Unavailable: "),
            0u)
      << log;
}

}  // namespace
}  // namespace tesk
