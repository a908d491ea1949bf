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
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/httpserver.h"
#include "http/socketio.h"
#include "util/fileio.h"

namespace tesk {

// A connection between two of its requests.
struct THTTPServer::TParked {
  TFile Socket;
  std::string Address;
  int Served = 0;  // requests answered on the connection so far
};

// Holds the connections that wait for their client's next bytes: new ones
// that have sent nothing yet, and kept ones idle between two requests. One
// thread watches them all with epoll, so that a waiting connection costs a
// descriptor but no thread. When bytes arrive (or the client closes), the
// connection moves to the ready queue, from which the pool threads take it
// in arrival order (TakeReady, signalled by ReadyFd); when its deadline
// passes first, it is closed.
//
// Ownership: the server's accept source and the thread share the object;
// the thread ends after Close, which closes every connection still parked
// or ready.
// Thread safety: Park, TakeReady and Close may be called from any thread;
// the watched connections belong to the thread.
class THTTPServer::TParker {
 public:
  // Starts the thread. Throws std::system_error when it cannot.
  static std::shared_ptr<TParker> Start();

  TParker(TFile epoll, TFile wakeup, TFile ready)
      : epoll_(std::move(epoll)), wakeup_(std::move(wakeup)), ready_(std::move(ready)) {}

  // Takes over connection until its client sends or wait passes; returns
  // false and leaves connection alone when it cannot be watched or the
  // parker is closed.
  bool Park(TParked& connection, std::chrono::milliseconds wait);
  // Moves the connection that became ready first into connection; false
  // when none is ready.
  bool TakeReady(TParked& connection);
  // Readable while a connection is ready (level-triggered).
  int ReadyFd() const { return ready_.Fd(); }
  void Close();

 private:
  using TClock = http_internal::TClock;

  struct TEntry {
    TParked Connection;
    TClock::time_point Deadline;
  };
  using TDeadlines = std::set<std::pair<TClock::time_point, uint64_t>>;
  static constexpr uint64_t kWakeupKey = 0;
  static constexpr int kEventBatch = 64;

  void Run();
  // Moves the parked connections into entries and notes the first deadline
  // as the end of the coming wait; false after Close.
  bool Adopt(std::unordered_map<uint64_t, TEntry>& entries, TDeadlines& deadlines);
  void MakeReady(TParked connection);

  const TFile epoll_;
  const TFile wakeup_;  // an eventfd in epoll_ under kWakeupKey
  const TFile ready_;   // an eventfd, non-zero while readyQueue_ has entries
  std::mutex mutex_;
  std::vector<std::pair<uint64_t, TEntry>> incoming_;  // GUARDED_BY(mutex_)
  std::deque<TParked> readyQueue_;                     // GUARDED_BY(mutex_)
  uint64_t nextKey_ = kWakeupKey + 1;                  // GUARDED_BY(mutex_)
  bool closed_ = false;                                // GUARDED_BY(mutex_)
  // When the thread's coming wait ends at the latest (its first deadline).
  TClock::time_point waitEnd_ = TClock::time_point::max();  // GUARDED_BY(mutex_)
};

}  // namespace tesk
