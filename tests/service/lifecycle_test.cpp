// The real binary's start, shutdown and configuration failures.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/teskprocess.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::TTeskProcess;

std::string ServerConfig(uint16_t Port, const std::string& Dir) {
  return "{\"Port\": " + std::to_string(Port) + ", \"PublicPath\": \"" + Dir +
         "/public\", \"RoutePath\": \"" + Dir + "/routes\", \"SessionPath\": \"" + Dir +
         "/sessions\", \"SessionName\": \"sid\", \"SessionLifeTime\": 3600}";
}

size_t CountOf(const std::vector<std::string>& Messages, const std::string& Message) {
  return static_cast<size_t>(std::count(Messages.begin(), Messages.end(), Message));
}

// Position of Message in Messages, or npos.
size_t IndexOf(const std::vector<std::string>& Messages, const std::string& Message) {
  auto it = std::find(Messages.begin(), Messages.end(), Message);
  return it == Messages.end() ? std::string::npos : static_cast<size_t>(it - Messages.begin());
}

class LifecycleTest : public ::testing::Test {
 protected:
  void StartConfigured(const std::vector<std::string>& Args = {"-r"}) {
    FPort = testing::FreePort();
    tesk.SetSystemConfig(ServerConfig(FPort, tesk.Dir().Path()));
    tesk.SetProgramConfig(ServerConfig(FPort, tesk.Dir().Path()));
    tesk.Start(Args);
    ASSERT_TRUE(TTeskProcess::WaitForPort(FPort)) << tesk.Log();
  }

  // SIGTERM, then the exit status within Timeout.
  void ExpectCleanStop(std::chrono::milliseconds Timeout = 2s) {
    tesk.Signal(SIGTERM);
    std::optional<int> status = tesk.WaitExit(Timeout);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0);
    std::vector<std::string> messages = tesk.LogMessages();
    EXPECT_EQ(CountOf(messages, "Shutting down..."), 1u) << tesk.Log();
    EXPECT_EQ(CountOf(messages, "Stopping service..."), 0u);
  }

  TTeskProcess tesk;
  uint16_t FPort = 0;
};

TEST_F(LifecycleTest, StartsListensAndStopsOnSigterm) {
  StartConfigured();
  std::vector<std::string> messages = tesk.LogMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "Starting service...");
  size_t loading = IndexOf(messages, "Loading routes...");
  size_t loaded = IndexOf(messages, "Routes loaded");
  ASSERT_NE(loading, std::string::npos);
  EXPECT_LT(loading, loaded);
  EXPECT_EQ(tesk.Stdout(), "");
  ExpectCleanStop();
}

TEST_F(LifecycleTest, SoftDescriptorLimitIsRaisedToTheHardOneAtStart) {
  tesk.SetDescriptorLimit(256, 512);
  StartConfigured();
  const std::vector<std::string> messages = tesk.LogMessages();
  EXPECT_EQ(CountOf(messages, "Open files limit: 512"), 1u) << tesk.Log();
  const std::string limits =
      testing::ReadFileBytes("/proc/" + std::to_string(tesk.Pid()) + "/limits");
  EXPECT_NE(limits.find("Max open files            512                  512"), std::string::npos)
      << limits;
  ExpectCleanStop();
}

TEST_F(LifecycleTest, EveryTerminationSignalStopsCleanly) {
  for (int signal_number : {SIGINT, SIGQUIT}) {
    TTeskProcess process;
    uint16_t port = testing::FreePort();
    process.SetSystemConfig(ServerConfig(port, process.Dir().Path()));
    process.SetProgramConfig(ServerConfig(port, process.Dir().Path()));
    process.Start({"-r"});
    ASSERT_TRUE(TTeskProcess::WaitForPort(port));
    process.Signal(signal_number);
    EXPECT_EQ(process.WaitExit(2s), std::optional<int>(0)) << signal_number;
    EXPECT_EQ(CountOf(process.LogMessages(), "Shutting down..."), 1u) << signal_number;
  }
}

TEST_F(LifecycleTest, RunOutranksHelp) {
  StartConfigured({"-r", "-h"});
  EXPECT_EQ(tesk.Stdout(), "");
  ExpectCleanStop();
}

TEST_F(LifecycleTest, DebugSwitchEchoesMessagesOnlyInSecondPlace) {
  StartConfigured({"-r", "-d"});
  ASSERT_TRUE(tesk.WaitForLog("Routes loaded"));
  std::string echoed = tesk.Stdout();
  EXPECT_NE(echoed.find("Starting service...\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("Routes loaded\n"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("Tesk v1.0"), std::string::npos) << echoed;
  ExpectCleanStop();

  TTeskProcess second;
  uint16_t port = testing::FreePort();
  second.SetSystemConfig(ServerConfig(port, second.Dir().Path()));
  second.Start({"-d", "-r"});
  ASSERT_TRUE(TTeskProcess::WaitForPort(port));
  EXPECT_EQ(second.Stdout(), "");
}

TEST_F(LifecycleTest, MissingSystemConfigShutsTheServiceDownButNotTheProcess) {
  tesk.SetProgramConfig(ServerConfig(testing::FreePort(), tesk.Dir().Path()));
  tesk.Start({"-r"});
  ASSERT_TRUE(tesk.WaitForLog("Shutting down..."));
  std::vector<std::string> messages = tesk.LogMessages();
  EXPECT_EQ(messages[0], "Starting service...");
  EXPECT_LT(IndexOf(messages, "Config does not exists!"), IndexOf(messages, "Shutting down..."));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(tesk.Running());
  tesk.Signal(SIGTERM);
  EXPECT_EQ(tesk.WaitExit(2s), std::optional<int>(0));
  EXPECT_EQ(CountOf(tesk.LogMessages(), "Shutting down..."), 1u) << tesk.Log();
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
  std::filesystem::create_directory(tesk.LogPath());
  FPort = testing::FreePort();
  tesk.SetSystemConfig(ServerConfig(FPort, tesk.Dir().Path()));
  tesk.Start({"-r"});
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(tesk.Running());
  EXPECT_EQ(testing::ConnectLoopback(FPort), -1);
  tesk.Signal(SIGTERM);
  EXPECT_EQ(tesk.WaitExit(2s), std::optional<int>(0));
}

TEST_F(LifecycleTest, MissingProgramConfigKeepsTheListenerServing) {
  FPort = testing::FreePort();
  tesk.SetSystemConfig(ServerConfig(FPort, tesk.Dir().Path()));
  tesk.Start({"-r"});
  ASSERT_TRUE(TTeskProcess::WaitForPort(FPort));
  std::this_thread::sleep_for(700ms);
  // Without the program-directory file the sweeper never starts, and the
  // start counts as failed: no service runs that could be shut down.
  EXPECT_EQ(tesk.Log().find("\tCron\t"), std::string::npos) << tesk.Log();
  EXPECT_NE(testing::RawExchange(FPort, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  tesk.Signal(SIGTERM);
  EXPECT_EQ(tesk.WaitExit(2s), std::optional<int>(0));
  EXPECT_EQ(CountOf(tesk.LogMessages(), "Shutting down..."), 0u) << tesk.Log();
}

TEST_F(LifecycleTest, BackgroundRunDetaches) {
  FPort = testing::FreePort();
  tesk.SetSystemConfig(ServerConfig(FPort, tesk.Dir().Path()));
  tesk.SetProgramConfig(ServerConfig(FPort, tesk.Dir().Path()));
  tesk.Start({"-r", "-b"});
  // The parent returns at once; the detached child serves on.
  EXPECT_EQ(tesk.WaitExit(5s), std::optional<int>(0));
  ASSERT_TRUE(TTeskProcess::WaitForPort(FPort)) << tesk.Log();
  std::string pids;
  {
    std::string command = "pgrep -f -x '" + tesk.Binary() + " -r -b'";
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) pids += buffer;
    if (pipe) ::pclose(pipe);
  }
  ASSERT_FALSE(pids.empty());
  pid_t daemon_pid = std::stoi(pids);
  struct TKillOnExit {
    pid_t Pid;
    ~TKillOnExit() { ::kill(Pid, SIGKILL); }
  } guard{daemon_pid};
  TTeskProcess::WaitUntilSignalsHandled(daemon_pid);
  std::string cwd = std::filesystem::read_symlink("/proc/" + std::to_string(daemon_pid) + "/cwd");
  EXPECT_EQ(cwd, "/");
  ::kill(daemon_pid, SIGTERM);
  for (int i = 0; i < 200 && ::kill(daemon_pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(daemon_pid, 0), 0);
  EXPECT_EQ(CountOf(tesk.LogMessages(), "Shutting down..."), 1u);
}

}  // namespace
}  // namespace tesk
