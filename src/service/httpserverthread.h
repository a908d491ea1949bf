// THTTPServerThread: the listener thread. It raises the soft limit on open
// descriptors to the hard limit (and logs the figure), creates the server
// object, reads the system configuration file into it, loads the routes and
// blocks in the accept loop until the service stops. A missing or invalid
// system configuration file is logged and shuts the service down; a port
// that cannot be listened on is logged and ends the process with a failure.
//
// Ownership: owns server_ (shared with the connection threads while they
// serve); the thread object itself is never released by the service.
// Terminate stops accepting, as StopServing does, but waits for nothing: the
// thread then ends once the accept loop has let go of its connections.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/teskserver.h"
#include "service/workerthread.h"

namespace tesk {

class THTTPServerThread : public TWorkerThread {
 public:
  // The system configuration file when no other is named.
  static constexpr const char* CONFIG_FILE = "/etc/tesk_config.json";

  // configPath is the system configuration file; sendShutdown is the
  // service framework's shutdown control, failListen ends the process with
  // a failure status.
  THTTPServerThread(std::string configPath, std::function<void()> sendShutdown,
                    std::function<void()> failListen)
      : configPath_(std::move(configPath)),
        sendShutdown_(std::move(sendShutdown)),
        failListen_(std::move(failListen)) {}

  // Closes the server's kept database connections, if it runs. Callable from
  // any thread.
  void CloseDatabases();

  // Reloads the routes as the reload URL does, if the server runs; a
  // failure is logged. Callable from any thread.
  void Reload();

  // Stops accepting at once and waits up to the configured shutdown grace
  // for the requests in flight; returns whether they all finished. Callable
  // from any thread.
  bool StopServing();

 protected:
  void Execute() override;
  void DoTerminate() override;
  void WakeForEnd() override;

 private:
  // Reads configPath_ into server_->Config; false (after logging) when the
  // file is missing or not valid.
  bool ReadSystemConfig();
  void ReleaseServer();
  // Listens and serves until the server is deactivated; a failure to listen
  // is logged and fails the process.
  void Serve();
  // The server once it is configured (its Config no longer changes), else
  // nullptr.
  std::shared_ptr<TTeskServer> Server();

  const std::string configPath_;
  std::function<void()> sendShutdown_;
  std::function<void()> failListen_;
  std::mutex serverMutex_;  // guards server_ and configured_
  std::shared_ptr<TTeskServer> server_;
  bool configured_ = false;
};

}  // namespace tesk
