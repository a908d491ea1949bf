// The Tesk service: its service definition TDaemonMapper1 and the service
// class TTeskDaemon with the five lifecycle handlers. The start handler
// starts the listener thread, reads the program-directory configuration into
// program_config and starts the session sweeper.
//
// Ownership: the worker threads and program_config live until the process ends.
// Thread safety: program_config is written once, before the sweeper thread exists.
#pragma once

#include <memory>

#include "config/configjson.h"
#include "service/cronthread.h"
#include "service/daemonapp.h"
#include "service/httpserverthread.h"

namespace tesk {

// The program-directory configuration, used by the sweeper only.
extern std::unique_ptr<TConfigJson> program_config;
// The sweeper thread, once started.
extern std::unique_ptr<TCronThread> cron_thread;

// The single-entry service definition of the program.
const TDaemonMapper& TDaemonMapper1();

// "tesk_config.json" in the directory of the running executable.
std::string ProgramConfigPath();

class TTeskDaemon : public TDaemon {
 public:
  void OnCreate() override { DataModuleCreate(); }
  void OnStart(bool& ok) override { DataModuleStart(ok); }
  void OnStop(bool& ok) override { DataModuleStop(ok); }
  void OnPause(bool& ok) override { DataModulePause(ok); }
  void OnShutdown() override { DataModuleShutDown(); }

  void DataModuleCreate() {}
  void DataModuleStart(bool& ok);
  void DataModuleStop(bool& ok);
  void DataModulePause(bool& ok);
  void DataModuleShutDown();

 private:
  std::unique_ptr<THTTPServerThread> serverThread_;
};

// The check verb: prints the report of both configuration files and every
// route file; 0 when it found nothing wrong, 1 otherwise. With the
// init-sessions verb it creates the session table of the system
// configuration's database instead (0 when done).
int RunCheck(const TCommandLine& line);

// Registers TDaemonMapper1 and TTeskDaemon with the framework, and RunCheck
// as its check verb.
void RegisterTeskService(TDaemonApplication& application);

}  // namespace tesk
