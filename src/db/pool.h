// TConnectionPool: keeps up to a fixed number of database connections open
// and hands each to one request at a time.
//
// A request takes a connection (waiting up to the configured time when all
// are in use), runs its own transaction on it and gives it back. A connection
// given back is rolled back and its session reset before another request can
// take it (a connector may send the reset without waiting and read its answer
// when the connection is taken again); one on which anything failed, or whose
// reset fails, is closed and never handed out again. Connections that the server closed meanwhile
// (for example after a restart) are noticed when taken and replaced, so the pool recovers by
// itself. Unused connections are closed after the idle time.
//
// Thread safety: every method is safe on any number of threads. mutex_
// guards the idle list, the count of open connections and closing_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "db/connection.h"

namespace tesk {

// Thrown by Acquire when no connection became free within the wait.
class TDbPoolTimeout : public TDbError {
 public:
  TDbPoolTimeout() : TDbError("no database connection became free in time") {}
};

struct TPoolSettings {
  size_t Size = 1;                        // connections open at most
  std::chrono::milliseconds Wait{5000};   // longest wait for a free one
  std::chrono::milliseconds Idle{60000};  // unused connections are closed after this
};

class TConnectionPool : public TConnectionSource {
 public:
  using TConnect = std::function<std::unique_ptr<TDbConnection>()>;

  // connect opens one new connection (throws TDbError). Starts the thread
  // that closes idle connections; the first Close ends it and waits for it.
  TConnectionPool(TPoolSettings settings, TConnect connect);
  // Closes every idle connection; connections still in use are closed when
  // they are given back.
  ~TConnectionPool() override;
  TConnectionPool(const TConnectionPool&) = delete;
  TConnectionPool& operator=(const TConnectionPool&) = delete;

  // A connection no other request uses. Throws TDbPoolTimeout after the
  // wait, TDbError when a new connection cannot be opened or the pool is
  // closed.
  std::unique_ptr<TDbConnection> Acquire() override;
  void Release(std::unique_ptr<TDbConnection> connection, bool reusable) noexcept override;
  void Close() noexcept override;

  // Connections open now (idle and in use).
  size_t OpenCount() const;
  size_t IdleCount() const;
  // Requests waiting for a connection to become free.
  size_t WaitingCount() const;

 private:
  using TClock = std::chrono::steady_clock;
  struct TIdleConnection {
    std::unique_ptr<TDbConnection> Connection;
    TClock::time_point Since;
  };

  std::unique_ptr<TDbConnection> TakeLiveIdle(std::unique_lock<std::mutex>& lock);
  std::unique_ptr<TDbConnection> OpenNew(std::unique_lock<std::mutex>& lock);
  void Forget(std::unique_ptr<TDbConnection> connection) noexcept;
  void CloseIdleLoop();

  const TPoolSettings settings_;
  const TConnect connect_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;  // a connection was given back or closed
  std::condition_variable closingChanged_;
  std::vector<TIdleConnection> idle_;  // GUARDED_BY(mutex_); most recently used last
  size_t open_ = 0;                    // GUARDED_BY(mutex_)
  size_t waiting_ = 0;                 // GUARDED_BY(mutex_)
  bool closing_ = false;               // GUARDED_BY(mutex_)
  std::thread idleCloser_;             // GUARDED_BY(mutex_) after the constructor; ends at Close
};

// The connection source the configuration asks for: a pool when
// db.pool_size is above 0, else a new connection for every request.
std::unique_ptr<TConnectionSource> MakeConnectionSource(const TDBJson& db);

}  // namespace tesk
