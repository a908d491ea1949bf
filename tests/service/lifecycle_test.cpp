// The real binary's start, shutdown and configuration failures.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/teskprocess.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::TTeskProcess;

// Builds the JSON configuration with the port, and the public, route and session directories under
// dir; it has no KeepAlive key, and callers write the same text as both the system and the program
// configuration.
std::string ServerConfig(uint16_t port, const std::string& dir) {
  return "{\"Port\": " + std::to_string(port) + ", \"PublicPath\": \"" + dir +
         "/public\", \"RoutePath\": \"" + dir + "/routes\", \"SessionPath\": \"" + dir +
         "/sessions\", \"SessionName\": \"sid\", \"SessionLifeTime\": 3600}";
}

// Counts only exact matches, so a line such as "Shutting down..." can be required exactly once and
// not merely present.
size_t CountOf(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

// Position of message in messages, or npos.
size_t IndexOf(const std::vector<std::string>& messages, const std::string& message) {
  auto it = std::find(messages.begin(), messages.end(), message);
  return it == messages.end() ? std::string::npos : static_cast<size_t>(it - messages.begin());
}

// Whether the process pid has ended: gone, or a zombie that its new parent
// (the background run is nobody's child) has not reaped yet.
bool Ended(pid_t pid) {
  const std::string stat = testing::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  // The stat text reads "pid (name) state ...", and the name itself may hold ") ", so the last one
  // is searched; for "42 (tesk) Z 1 ..." the character two past it is 'Z'. A text without ") "
  // counts as ended.
  const size_t nameEnd = stat.rfind(") ");
  return nameEnd == std::string::npos || stat.compare(nameEnd + 2, 1, "Z") == 0;
}

class LifecycleTest : public ::testing::Test {
 protected:
  // Gives both configuration files the same free port, then waits until the port accepts
  // connections, with the log attached to a failure.
  void StartConfigured(const std::vector<std::string>& args = {"-r"}) {
    port_ = testing::FreePort();
    tesk_.SetSystemConfig(ServerConfig(port_, tesk_.Dir().Path()));
    tesk_.SetProgramConfig(ServerConfig(port_, tesk_.Dir().Path()));
    tesk_.Start(args);
    ASSERT_TRUE(TTeskProcess::WaitForPort(port_)) << tesk_.Log();
  }

  // SIGTERM, then the exit status within timeout.
  void ExpectCleanStop(std::chrono::milliseconds timeout = 2s) {
    // A clean stop exits with status 0 within timeout, logs "Shutting down..." exactly once and
    // never logs "Stopping service...".
    tesk_.Signal(SIGTERM);
    std::optional<int> status = tesk_.WaitExit(timeout);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0);
    std::vector<std::string> messages = tesk_.LogMessages();
    EXPECT_EQ(CountOf(messages, "Shutting down..."), 1u) << tesk_.Log();
    EXPECT_EQ(CountOf(messages, "Stopping service..."), 0u);
  }

  TTeskProcess tesk_;
  uint16_t port_ = 0;
};

TEST_F(LifecycleTest, StartsListensAndStopsOnSigterm) {
  StartConfigured();
  std::vector<std::string> messages = tesk_.LogMessages();
  ASSERT_FALSE(messages.empty());
  // The start message comes first, and route loading is logged in order; without -d nothing
  // reaches stdout.
  EXPECT_EQ(messages[0], "Starting service...");
  size_t loading = IndexOf(messages, "Loading routes...");
  size_t loaded = IndexOf(messages, "Routes loaded");
  ASSERT_NE(loading, std::string::npos);
  EXPECT_LT(loading, loaded);
  EXPECT_EQ(tesk_.Stdout(), "");
  ExpectCleanStop();
}

TEST_F(LifecycleTest, SoftDescriptorLimitIsRaisedToTheHardOneAtStart) {
  // A soft limit of 256 under a hard one of 512: after the start, the log and the process's own
  // limits both show 512.
  tesk_.SetDescriptorLimit(256, 512);
  StartConfigured();
  const std::vector<std::string> messages = tesk_.LogMessages();
  EXPECT_EQ(CountOf(messages, "Open files limit: 512"), 1u) << tesk_.Log();
  const std::string limits =
      testing::ReadFileBytes("/proc/" + std::to_string(tesk_.Pid()) + "/limits");
  // /proc limits prints the soft and then the hard value in padded columns, so both columns must
  // read 512.
  EXPECT_NE(limits.find("Max open files            512                  512"), std::string::npos)
      << limits;
  ExpectCleanStop();
}

TEST_F(LifecycleTest, EveryTerminationSignalStopsCleanly) {
  // SIGTERM is covered by the other tests; each signal gets a fresh process, port and directory,
  // so no state carries between iterations.
  for (int signalNumber : {SIGINT, SIGQUIT}) {
    TTeskProcess process;
    uint16_t port = testing::FreePort();
    process.SetSystemConfig(ServerConfig(port, process.Dir().Path()));
    process.SetProgramConfig(ServerConfig(port, process.Dir().Path()));
    process.Start({"-r"});
    ASSERT_TRUE(TTeskProcess::WaitForPort(port));
    process.Signal(signalNumber);
    EXPECT_EQ(process.WaitExit(2s), std::optional<int>(0)) << signalNumber;
    EXPECT_EQ(CountOf(process.LogMessages(), "Shutting down..."), 1u) << signalNumber;
  }
}

TEST_F(LifecycleTest, RunOutranksHelp) {
  // -h given after -r prints no help text; the service starts and stops as usual.
  StartConfigured({"-r", "-h"});
  EXPECT_EQ(tesk_.Stdout(), "");
  ExpectCleanStop();
}

TEST_F(LifecycleTest, DebugSwitchEchoesMessagesOnlyInSecondPlace) {
  StartConfigured({"-r", "-d"});
  ASSERT_TRUE(tesk_.WaitForLog("Routes loaded"));
  std::string echoed = tesk_.Stdout();
  EXPECT_NE(echoed.find("Starting service...\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("Routes loaded\n"), std::string::npos) << echoed;
  // Log messages are echoed, but no version banner is.
  EXPECT_EQ(echoed.find("Tesk v1.0"), std::string::npos) << echoed;
  ExpectCleanStop();

  TTeskProcess second;
  uint16_t port = testing::FreePort();
  second.SetSystemConfig(ServerConfig(port, second.Dir().Path()));
  // With -d before -r, nothing is echoed; only the system configuration is written here, and the
  // listener still comes up.
  second.Start({"-d", "-r"});
  ASSERT_TRUE(TTeskProcess::WaitForPort(port));
  EXPECT_EQ(second.Stdout(), "");
}

TEST_F(LifecycleTest, MissingSystemConfigShutsTheServiceDownButNotTheProcess) {
  tesk_.SetProgramConfig(ServerConfig(testing::FreePort(), tesk_.Dir().Path()));
  tesk_.Start({"-r"});
  // The program configuration alone: the service reports the missing system file and logs
  // "Shutting down...", yet the process keeps running.
  ASSERT_TRUE(tesk_.WaitForLog("Shutting down..."));
  std::vector<std::string> messages = tesk_.LogMessages();
  EXPECT_EQ(messages[0], "Starting service...");
  EXPECT_LT(IndexOf(messages, "Config does not exists!"), IndexOf(messages, "Shutting down..."));
  // Gives the process time to end, so that Running below shows it stayed up rather than not yet
  // having exited.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(tesk_.Running());
  tesk_.Signal(SIGTERM);
  EXPECT_EQ(tesk_.WaitExit(2s), std::optional<int>(0));
  // A SIGTERM after that does not log a second "Shutting down...".
  EXPECT_EQ(CountOf(tesk_.LogMessages(), "Shutting down..."), 1u) << tesk_.Log();
}

TEST_F(LifecycleTest, InvalidSystemConfigIsReported) {
  struct TCase {
    const char* Json;
    const char* Message;
  } cases[] = {
      {"[1, 2]",
       "Error while loading config:  : JSON array cannot be streamed to object of class "
       "\"TConfigJson\""},
      {"{\n  \"Port\": 80,\n  // comment\n}",
       "Error while loading config: Invalid character at line 3, pos 2: '/'"},
  };
  for (const TCase& c : cases) {
    TTeskProcess process;
    process.SetSystemConfig(c.Json);
    process.SetProgramConfig("{}");
    process.Start({"-r"});
    ASSERT_TRUE(process.WaitForLog("Shutting down...")) << c.Json;
    std::vector<std::string> messages = process.LogMessages();
    EXPECT_LT(IndexOf(messages, c.Message), IndexOf(messages, "Shutting down...")) << process.Log();
    process.Signal(SIGTERM);
    EXPECT_EQ(process.WaitExit(2s), std::optional<int>(0));
  }
}

TEST_F(LifecycleTest, UnwritableLogStartsNothing) {
  // A directory where the log file should be makes every write fail.
  std::filesystem::create_directory(tesk_.LogPath());
  port_ = testing::FreePort();
  tesk_.SetSystemConfig(ServerConfig(port_, tesk_.Dir().Path()));
  tesk_.Start({"-r"});
  // After half a second the process still runs, but it never listened, so the connection is
  // refused.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(tesk_.Running());
  EXPECT_EQ(testing::ConnectLoopback(port_), -1);
  tesk_.Signal(SIGTERM);
  EXPECT_EQ(tesk_.WaitExit(2s), std::optional<int>(0));
}

TEST_F(LifecycleTest, MissingProgramConfigKeepsTheListenerServing) {
  port_ = testing::FreePort();
  tesk_.SetSystemConfig(ServerConfig(port_, tesk_.Dir().Path()));
  tesk_.Start({"-r"});
  ASSERT_TRUE(TTeskProcess::WaitForPort(port_));
  // Leaves time for log lines that would have appeared after the start; no line carries the Cron
  // tag.
  std::this_thread::sleep_for(700ms);
  // Without the program-directory file the sweeper never starts, and the
  // start counts as failed: no service runs that could be shut down.
  EXPECT_EQ(tesk_.Log().find("\tCron\t"), std::string::npos) << tesk_.Log();
  // Any non-empty answer shows that the listener serves.
  EXPECT_NE(testing::RawExchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  tesk_.Signal(SIGTERM);
  EXPECT_EQ(tesk_.WaitExit(2s), std::optional<int>(0));
  // No "Shutting down..." line, because no service was started that could be stopped.
  EXPECT_EQ(CountOf(tesk_.LogMessages(), "Shutting down..."), 0u) << tesk_.Log();
}

TEST_F(LifecycleTest, BackgroundRunDetaches) {
  port_ = testing::FreePort();
  tesk_.SetSystemConfig(ServerConfig(port_, tesk_.Dir().Path()));
  tesk_.SetProgramConfig(ServerConfig(port_, tesk_.Dir().Path()));
  tesk_.Start({"-r", "-b"});
  // The parent returns at once; the detached child serves on.
  EXPECT_EQ(tesk_.WaitExit(5s), std::optional<int>(0));
  ASSERT_TRUE(TTeskProcess::WaitForPort(port_)) << tesk_.Log();
  std::string pids;
  {
    // The parent has already exited, so an exact match on the full command line finds the detached
    // child; stoi reads the first pid listed.
    std::string command = "pgrep -f -x '" + tesk_.Binary() + " -r -b'";
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) pids += buffer;
    if (pipe) ::pclose(pipe);
  }
  ASSERT_FALSE(pids.empty());
  pid_t daemonPid = std::stoi(pids);
  struct TKillOnExit {
    pid_t Pid;
    // Kills the daemon when the test ends by any path, including a failed ASSERT.
    ~TKillOnExit() { ::kill(Pid, SIGKILL); }
  } guard{daemonPid};
  // Waits before the SIGTERM below, whose handling is checked by the single "Shutting down..."
  // line.
  TTeskProcess::WaitUntilSignalsHandled(daemonPid);
  std::string cwd = std::filesystem::read_symlink("/proc/" + std::to_string(daemonPid) + "/cwd");
  // The detached child has changed its working directory to the root.
  EXPECT_EQ(cwd, "/");
  ::kill(daemonPid, SIGTERM);
  // Polls up to 200 × 10 ms = 2 s; the daemon is not this test's child, so it cannot be waited
  // for, and Ended also accepts a zombie.
  for (int i = 0; i < 200 && !Ended(daemonPid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Ended(daemonPid));
  EXPECT_EQ(CountOf(tesk_.LogMessages(), "Shutting down..."), 1u);
}

}  // namespace
}  // namespace tesk
