// Accepting on pool threads: THTTPServer::TAcceptSource, the listening
// socket and the parker's ready connections as the task source of the
// server's connection thread pool.
//
// Internal to the HTTP server: THTTPServer::Activate makes one per run and
// hands it to the pool.
// Ownership and thread safety: see the declaration below.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "http/burstlog.h"
#include "http/httpserver.h"
#include "http/threadpool.h"
#include "util/fileio.h"

namespace tesk {

// The listening socket as the pool's task source: every waiting pool thread
// sits in accept(), and a connection becomes a task that serves it.
//
// Ownership: shared by the pool threads; holds the server, so the server
// lives while any pool thread does. Take is called only while Activate runs:
// Activate stops the pool before it closes the listening socket.
// Thread safety: Take runs on many threads at once.
class THTTPServer::TAcceptSource : public TTaskSource {
 public:
  // Waits for connections on listenFd (non-blocking) and for the
  // connections that parker makes ready. Throws std::system_error when the
  // wait cannot be set up.
  TAcceptSource(std::shared_ptr<THTTPServer> server, int listenFd, std::shared_ptr<TParker> parker);

  TWaitEnd Take(TTask& task) override;

  // Rethrows the failure of the listening socket that ended accepting.
  void RethrowFailure() const;

 private:
  TTask ServingTask(TParked connection) const;
  // Accepts a waiting connection; returns a task for it when it has sent its
  // first bytes, parks it otherwise. Returns false and leaves errno when
  // accept fails.
  bool AcceptOne(TTask& task);
  // Absorbs a failed accept (pausing and reporting when a resource ran out)
  // and returns true, or returns false when the listening socket is broken.
  bool AbsorbAcceptError(int error);
  void RecordFailure(int error);

  const std::shared_ptr<THTTPServer> server_;
  const int listenFd_;
  const std::shared_ptr<TParker> parker_;
  // Pool threads wait here for a connection to accept or a ready one.
  TFile epoll_;
  // Accept failures for lack of descriptors or memory, one report per burst.
  TBurstLog shortageLog_{[server = server_.get()](const std::string& message) {
    server->WriteErrorLog("Start", message);
  }};
  mutable std::mutex failureMutex_;
  std::exception_ptr failure_;  // GUARDED_BY(failureMutex_)
};

}  // namespace tesk
