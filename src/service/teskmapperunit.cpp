#include "service/teskmapperunit.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "config/json.h"
#include "server/openapi.h"
#include "server/routecheck.h"
#include "server/sessionstore.h"
#include "util/helputils.h"
#include "util/log.h"

namespace tesk {

std::unique_ptr<TConfigJson> program_config;
std::unique_ptr<TCronThread> cron_thread;

const TDaemonMapper& TDaemonMapper1() {
  static const TDaemonMapper mapper{{TDaemonDef{
      .DaemonClassName = "TTeskDaemon",
      .Enabled = true,
  }}};
  return mapper;
}

std::string ProgramConfigPath() {
  return (std::filesystem::path(ExecutablePath()).parent_path() / "tesk_config.json").string();
}

namespace {

// The configuration file the user chose: --config, else TESK_CONFIG made
// absolute; empty when neither names one.
std::string ChosenConfigPath(const TCommandLine& line) {
  if (!line.ConfigPath.empty()) return line.ConfigPath;
  const char* fromEnvironment = std::getenv("TESK_CONFIG");
  if (fromEnvironment == nullptr || *fromEnvironment == '\0') return "";
  return AbsolutePath(fromEnvironment);
}

}  // namespace

std::string SystemConfigPath(const TCommandLine& line) {
  const std::string chosen = ChosenConfigPath(line);
  return chosen.empty() ? THTTPServerThread::CONFIG_FILE : chosen;
}

std::string SweeperConfigPath(const TCommandLine& line) {
  const std::string chosen = ChosenConfigPath(line);
  return chosen.empty() ? ProgramConfigPath() : chosen;
}

namespace {

// Prints the document on standard output and the route files left out of
// it on standard error; 1 when any was.
int PrintOpenApi(const TCommandLine& line) {
  const TRouteFiles files = ReadRouteFiles(SystemConfigPath(line));
  std::vector<const TRoutePlan*> routes;
  for (const auto& [path, route] : files.Routes) routes.push_back(&route);
  std::fputs(OpenApiDocument(routes).c_str(), stdout);
  for (const TCheckProblem& problem : files.Problems) {
    std::fprintf(stderr, "%s: %s (left out)\n", problem.File.c_str(), problem.Message.c_str());
  }
  return files.Problems.empty() ? 0 : 1;
}

int InitSessionTable(const TCommandLine& line) {
  TConfigJson config;
  try {
    BindJson(ReadTextFile(SystemConfigPath(line)), config);
    const std::unique_ptr<TDbConnection> connection = OpenConnection(config.DB);
    CreateSessionTable(*connection, config.DB.driver, config.SessionTable);
    std::printf("Session table %s created.\n", config.SessionTable.c_str());
    return 0;
  } catch (const TJsonError& error) {
    // The file holds the database password.
    std::printf("tesk --init-sessions failed: %s\n", error.MessageHidingToken().c_str());
  } catch (const std::exception& error) {
    std::printf("tesk --init-sessions failed: %s\n", error.what());
  }
  return 1;
}

}  // namespace

int RunCheck(const TCommandLine& line) {
  if (line.InitSessions) return InitSessionTable(line);
  try {
    if (line.OpenApi) return PrintOpenApi(line);
    const TCheckReport report =
        CheckInstallation({SystemConfigPath(line), SweeperConfigPath(line), !line.NoDb});
    std::fputs(report.Text().c_str(), stdout);
    return report.Clean() ? 0 : 1;
  } catch (const std::exception& error) {
    std::printf("tesk --%s failed: %s\n", line.OpenApi ? "openapi" : "check", error.what());
    return 1;
  }
}

void RegisterTeskService(TDaemonApplication& application) {
  application.RegisterDaemonMapper(TDaemonMapper1());
  application.RegisterDaemonClass("TTeskDaemon", [] { return std::make_unique<TTeskDaemon>(); });
  application.SetCheckHandler(&RunCheck);
}

namespace {

// Sends the log where the system configuration's LogFile says. A file that
// cannot be read or bound, or an empty LogFile, leaves the default, where the listener then logs
// what is wrong with it.
void UseConfiguredLogFile(const std::string& configPath) {
  try {
    TConfigJson config;
    BindJson(ReadTextFile(configPath), config);
    if (!config.LogFile.empty()) SetLogFile(config.LogFile);
  } catch (const std::exception&) {
  }
}

}  // namespace

void TTeskDaemon::DataModuleStart(bool& ok) {
  TDaemonApplication& application = TDaemonApplication::Instance();
  const std::string configPath = SystemConfigPath(application.CommandLine());
  UseConfiguredLogFile(configPath);
  WriteLog("Info", "Start", "Starting service...");
  auto serverThread = std::make_unique<THTTPServerThread>(
      configPath, [&application] { application.SendShutdown(false); },
      [&application] { application.Fail(EXIT_FAILURE); });
  THTTPServerThread& started = *serverThread;
  {
    std::lock_guard<std::mutex> lock(serverThreadMutex_);
    serverThread_ = std::move(serverThread);
  }
  started.Start();

  // A missing or invalid program-directory file stops the start here, with
  // nothing logged; the listener serves on without the sweeper.
  auto config = std::make_unique<TConfigJson>();
  BindJson(ReadTextFile(SweeperConfigPath(application.CommandLine())), *config);
  program_config = std::move(config);

  cron_thread = std::make_unique<TCronThread>(*program_config);
  cron_thread->Start();
  ok = true;
}

THTTPServerThread* TTeskDaemon::ServerThread() {
  std::lock_guard<std::mutex> lock(serverThreadMutex_);
  return serverThread_.get();
}

void TTeskDaemon::OnReload() {
  if (THTTPServerThread* serverThread = ServerThread()) serverThread->Reload();
}

void TTeskDaemon::OnExit(std::chrono::steady_clock::time_point deadline) {
  // Told together, so that they end side by side: the sweeper may be in a
  // sweep, the listener leaves its accept loop (also when the start failed
  // after it and it still serves).
  const std::pair<TWorkerThread*, const char*> threads[] = {{cron_thread.get(), "sweeper"},
                                                            {ServerThread(), "listener"}};
  for (const auto& [thread, name] : threads) {
    if (thread) thread->Terminate();
  }
  for (const auto& [thread, name] : threads) {
    if (thread && !thread->JoinUntil(deadline)) {
      TryWriteLog(
          "Warn", "Stop",
          std::string("The ") + name + " thread did not end in time; it ends with the process");
    }
  }
}

void TTeskDaemon::DataModuleShutDown() {
  // New connections are refused from here on; those in flight get the grace.
  THTTPServerThread* serverThread = ServerThread();
  if (serverThread && !serverThread->StopServing()) {
    TryWriteLog("Warn", "Stop", "Requests still in flight after the shutdown grace");
  }
  WriteLog("Info", "Stop", "Shutting down...");
  // Kept database connections end with a proper goodbye rather than a
  // dropped socket when the process exits.
  if (serverThread) serverThread->CloseDatabases();
}

}  // namespace tesk
