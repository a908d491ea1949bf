// The Tesk service: its service definition TDaemonMapper1 and the service
// class TTeskDaemon with the five lifecycle handlers and the reload handler.
// The start handler sends the log where the system configuration says,
// starts the listener thread, reads the program-directory configuration into
// program_config and starts the session sweeper. The shutdown handler stops
// accepting and gives the requests in flight the shutdown grace. At the exit
// the listener and the sweeper are told to end and joined.
//
// Ownership: the worker thread objects and program_config live until the
// process ends.
// Thread safety: program_config is written once, before the sweeper thread exists.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "config/configjson.h"
#include "service/cronthread.h"
#include "service/daemonapp.h"
#include "service/httpserverthread.h"

namespace tesk {

// The sweeper's configuration (SweeperConfigPath).
extern std::unique_ptr<TConfigJson> program_config;
// The sweeper thread, once started.
extern std::unique_ptr<TCronThread> cron_thread;

// The single-entry service definition of the program.
const TDaemonMapper& TDaemonMapper1();

// "tesk_config.json" in the directory of the running executable.
std::string ProgramConfigPath();

// The system configuration file: the command line's --config, else the
// TESK_CONFIG environment variable (made absolute), else
// THTTPServerThread::CONFIG_FILE.
std::string SystemConfigPath(const TCommandLine& line);

// The sweeper's configuration file: the file the user chose with --config
// or TESK_CONFIG, which then serves alone, else ProgramConfigPath().
std::string SweeperConfigPath(const TCommandLine& line);

class TTeskDaemon : public TDaemon {
 public:
  void OnCreate() override { DataModuleCreate(); }
  void OnStart(bool& ok) override { DataModuleStart(ok); }
  void OnShutdown() override { DataModuleShutDown(); }
  void OnReload() override;
  void OnExit(std::chrono::steady_clock::time_point deadline) override;

  void DataModuleCreate() {}
  void DataModuleStart(bool& ok);
  void DataModuleShutDown();

 private:
  // The listener thread once started, else nullptr. The object is never
  // released, so the pointer stays valid.
  THTTPServerThread* ServerThread();

  // The shutdown and reload handlers run on the signal thread, the start
  // handler on the service thread.
  std::mutex serverThreadMutex_;
  std::unique_ptr<THTTPServerThread> serverThread_;  // GUARDED_BY(serverThreadMutex_)
};

// The check verb: prints the report of both configuration files and every
// route file; 0 when it found nothing wrong, 1 otherwise. With the openapi
// verb instead: prints the OpenAPI document of the route files; 1 when a
// file had to be left out. With the init-sessions verb it creates the
// session table of the system configuration's database instead (0 when done).
int RunCheck(const TCommandLine& line);

// Registers TDaemonMapper1 and TTeskDaemon with the framework, and RunCheck
// as its check and openapi verb.
void RegisterTeskService(TDaemonApplication& application);

}  // namespace tesk
