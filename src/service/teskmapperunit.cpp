#include "service/teskmapperunit.h"

#include <cstdio>
#include <filesystem>

#include "config/json.h"
#include "db/sessionstore.h"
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

int InitSessionTable() {
  TConfigJson config;
  try {
    BindJson(ReadTextFile(THTTPServerThread::CONFIG_FILE), config);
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

int RunCheck(const TCommandLine& line) {
  if (line.InitSessions) return InitSessionTable();
  try {
    const TCheckReport report =
        CheckInstallation({THTTPServerThread::CONFIG_FILE, ProgramConfigPath(), !line.NoDb});
    std::fputs(report.Text().c_str(), stdout);
    return report.Clean() ? 0 : 1;
  } catch (const std::exception& error) {
    std::printf("tesk --check failed: %s\n", error.what());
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
