// Parking: THTTPServer::TParker, the watcher of the connections that wait
// for their client's next bytes, and THTTPServer::TParked, a connection
// between two of its requests.
//
// Internal to the HTTP server: the accept source (acceptor.h) parks new
// connections that have sent nothing yet and takes the ready ones; the
// server core parks a kept connection after its answer
// (THTTPServer::ServeAndFinish).
// Ownership and thread safety: see each declaration below.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "http/httpserver.h"
#include "http/socketio.h"
#include "http/watcher.h"
#include "util/fileio.h"

namespace tesk {

// A connection between two of its requests.
struct THTTPServer::TParked {
  TFile Socket;
  std::string Address;
  int Served = 0;  // requests answered on the connection so far
};

// Holds the connections that wait for their client's next bytes: new ones
// that have sent nothing yet, and kept ones idle between two requests, on a
// watcher thread (watcher.h). When bytes arrive (or the client closes), the
// connection moves to the ready queue, from which the pool threads take it
// in arrival order (TakeReady, signalled by ReadyFd); when its deadline
// passes first, it is closed.
//
// Ownership: the server's accept source and the watcher thread share the
// object; the thread ends after Close, which closes every connection still
// parked or ready.
// Thread safety: Park, TakeReady and Close may be called from any thread.
class THTTPServer::TParker : public http_internal::TConnectionWatcher<THTTPServer::TParked> {
 public:
  // Starts the thread. Throws std::system_error when it cannot.
  static std::shared_ptr<TParker> Start() { return StartNew<TParker>(); }

  TParker() : ready_(http_internal::OpenEventFd()) {}

  // Takes over connection until its client sends or wait passes; returns
  // false and leaves connection alone when it cannot be watched or the
  // parker is closed.
  bool Park(TParked& connection, std::chrono::milliseconds wait) {
    return Watch(connection, http_internal::TClock::now() + wait);
  }
  // Moves the connection that became ready first into connection; false
  // when none is ready.
  bool TakeReady(TParked& connection);
  // Readable while a connection is ready (level-triggered).
  int ReadyFd() const { return ready_.Fd(); }
  void Close();

 private:
  // Moves the connection to the ready queue.
  bool Readable(TParked& connection) override;

  const TFile ready_;  // an eventfd, non-zero while readyQueue_ has entries
  std::mutex readyMutex_;
  std::deque<TParked> readyQueue_;  // GUARDED_BY(readyMutex_)
  bool closed_ = false;             // GUARDED_BY(readyMutex_)
};

}  // namespace tesk
