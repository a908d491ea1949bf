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
  // Waits for connections on ListenFd (non-blocking) and for the
  // connections that Parker makes ready. Throws std::system_error when the
  // wait cannot be set up.
  TAcceptSource(std::shared_ptr<THTTPServer> Server, int ListenFd, std::shared_ptr<TParker> Parker);

  TWaitEnd Take(TTask& Task) override;

  // Rethrows the failure of the listening socket that ended accepting.
  void RethrowFailure() const;

 private:
  TTask ServingTask(TParked Connection) const;
  // Accepts a waiting connection; returns a task for it when it has sent its
  // first bytes, parks it otherwise. Returns false and leaves errno when
  // accept fails.
  bool AcceptOne(TTask& Task);
  // Absorbs a failed accept (pausing and reporting when a resource ran out)
  // and returns true, or returns false when the listening socket is broken.
  bool AbsorbAcceptError(int Error);
  void RecordFailure(int Error);

  const std::shared_ptr<THTTPServer> FServer;
  const int FListenFd;
  const std::shared_ptr<TParker> FParker;
  // Pool threads wait here for a connection to accept or a ready one.
  TFile FEpoll;
  // Accept failures for lack of descriptors or memory, one report per burst.
  TBurstLog FShortageLog{[server = FServer.get()](const std::string& Message) {
    server->WriteErrorLog("Start", Message);
  }};
  mutable std::mutex FFailureMutex;
  std::exception_ptr FFailure;  // GUARDED_BY(FFailureMutex)
};

}  // namespace tesk
