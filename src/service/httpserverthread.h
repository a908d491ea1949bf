// THTTPServerThread: the listener thread. It raises the soft limit on open
// descriptors to the hard limit (and logs the figure), creates the server
// object, reads /etc/tesk_config.json into it, loads the routes and blocks in
// the accept loop for the rest of the process. A missing or invalid system
// configuration file is logged and shuts the service down.
//
// Ownership: owns server_ (shared with the connection threads while they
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

  // sendShutdown is the service framework's shutdown control.
  explicit THTTPServerThread(std::function<void()> sendShutdown)
      : sendShutdown_(std::move(sendShutdown)) {}

  // Closes the server's kept database connections, if it runs. Callable from
  // any thread.
  void CloseDatabases();

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  // Reads CONFIG_FILE into server_->Config; false (after logging) when the
  // file is missing or not valid.
  bool ReadSystemConfig();
  void ReleaseServer();

  std::function<void()> sendShutdown_;
  std::mutex serverMutex_;  // guards server_ against Execute/DoTerminate overlap
  std::shared_ptr<TTeskServer> server_;
};

}  // namespace tesk
