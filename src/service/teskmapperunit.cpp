#include "service/teskmapperunit.h"

#include <cstdio>
#include <filesystem>

#include "config/json.h"
#include "server/openapi.h"
#include "server/routecheck.h"
#include "util/helputils.h"
#include "util/log.h"

namespace tesk {

std::unique_ptr<TConfigJson> program_config;
std::unique_ptr<TCronThread> cron_thread;

const TDaemonMapper& TDaemonMapper1() {
  static const TDaemonMapper mapper{{TDaemonDef{
      .DaemonClassName = "TTeskDaemon",
      .Name = "Tesk",
      .DisplayName = "Tesk",
      .Description = "Serves web content from SQL route files",
      .Enabled = true,
      .AllowStop = true,
      .AllowPause = true,
      .LogStatusReport = false,
  }}};
  return mapper;
}

std::string ProgramConfigPath() {
  return (std::filesystem::path(ExecutablePath()).parent_path() / "tesk_config.json").string();
}

// Prints the document on standard output and the route files left out of
// it on standard error; 1 when any was.
int PrintOpenApi() {
  const TRouteFiles files = ReadRouteFiles(THTTPServerThread::CONFIG_FILE);
  std::vector<const TRouteJson*> routes;
  for (const auto& [path, route] : files.Routes) routes.push_back(&route);
  std::fputs(OpenApiDocument(routes).c_str(), stdout);
  for (const TCheckProblem& problem : files.Problems) {
    std::fprintf(stderr, "%s: %s (left out)\n", problem.File.c_str(), problem.Message.c_str());
  }
  return files.Problems.empty() ? 0 : 1;
}

int RunCheck(const TCommandLine& line) {
  try {
    if (line.OpenApi) return PrintOpenApi();
    const TCheckReport report =
        CheckInstallation({THTTPServerThread::CONFIG_FILE, ProgramConfigPath(), !line.NoDb});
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

void TTeskDaemon::DataModuleStart(bool& ok) {
  WriteLog("Info", "Start", "Starting service...");
  serverThread_ = std::make_unique<THTTPServerThread>(
      [] { TDaemonApplication::Instance().SendShutdown(false); });
  serverThread_->Start();

  // A missing or invalid program-directory file stops the start here, with
  // nothing logged; the listener serves on without the sweeper.
  auto config = std::make_unique<TConfigJson>();
  BindJson(ReadTextFile(ProgramConfigPath()), *config);
  program_config = std::move(config);

  cron_thread = std::make_unique<TCronThread>(*program_config);
  cron_thread->Start();
  ok = true;
}

void TTeskDaemon::DataModuleStop(bool& ok) {
  ok = true;
  WriteLog("Info", "Stop", "Stopping service...");
  if (cron_thread) cron_thread->Terminate();
  if (serverThread_) serverThread_->Terminate();
  WriteLog("Info", "Stop", "Service stopped.");
}

void TTeskDaemon::DataModulePause(bool& ok) {
  ok = true;
  WriteLog("Info", "Pause", "Pausing service...");
}

void TTeskDaemon::DataModuleShutDown() {
  WriteLog("Info", "Stop", "Shutting down...");
  // Kept database connections end with a proper goodbye rather than a
  // dropped socket when the process exits.
  if (serverThread_) serverThread_->CloseDatabases();
}

}  // namespace tesk
