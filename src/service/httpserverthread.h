// THTTPServerThread: the listener thread. It raises the soft limit on open
// descriptors to the hard limit (and logs the figure), creates the server
// object, reads /etc/tesk_config.json into it, loads the routes and blocks in
// the accept loop for the rest of the process. A missing or invalid system
// configuration file is logged and shuts the service down.
//
// Ownership: owns FServer (shared with the connection threads while they
// serve); the thread object itself is never released by the service.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "server/teskserver.h"
#include "service/workerthread.h"

namespace tesk {

class THTTPServerThread : public TWorkerThread {
 public:
  static constexpr const char* CONFIG_FILE = "/etc/tesk_config.json";

  // SendShutdown is the service framework's shutdown control.
  explicit THTTPServerThread(std::function<void()> SendShutdown)
      : FSendShutdown(std::move(SendShutdown)) {}

  // Closes the server's kept database connections, if it runs. Callable from
  // any thread.
  void CloseDatabases();

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  // Reads CONFIG_FILE into FServer->Config; false (after logging) when the
  // file is missing or not valid.
  bool ReadSystemConfig();
  void ReleaseServer();

  std::function<void()> FSendShutdown;
  std::mutex FServerMutex;  // guards FServer against Execute/DoTerminate overlap
  std::shared_ptr<TTeskServer> FServer;
};

}  // namespace tesk
