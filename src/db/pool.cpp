#include "db/pool.h"

#include <algorithm>

namespace tesk {

TConnectionPool::TConnectionPool(TPoolSettings settings, TConnect connect)
    : settings_(settings), connect_(std::move(connect)) {
  idleCloser_ = std::thread([this] { CloseIdleLoop(); });
}

TConnectionPool::~TConnectionPool() { Close(); }

void TConnectionPool::Close() noexcept {
  std::vector<TIdleConnection> idle;
  std::thread idleCloser;  // taken by the first Close, which joins it
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    idleCloser.swap(idleCloser_);
  }
  closingChanged_.notify_all();
  freed_.notify_all();
  // The idle connections close here, outside the lock.
  if (idleCloser.joinable()) idleCloser.join();
}

std::unique_ptr<TDbConnection> TConnectionPool::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  const TClock::time_point deadline = TClock::now() + settings_.Wait;
  for (;;) {
    if (closing_) throw TDbError("the service is shutting down");
    if (std::unique_ptr<TDbConnection> connection = TakeLiveIdle(lock)) return connection;
    if (open_ < settings_.Size) return OpenNew(lock);
    ++waiting_;
    const std::cv_status waited = freed_.wait_until(lock, deadline);
    --waiting_;
    if (waited == std::cv_status::timeout && idle_.empty() && open_ >= settings_.Size) {
      throw TDbPoolTimeout();
    }
  }
}

// The most recently used idle connection that is still alive; dead ones are
// closed on the way. Returns nullptr when none is left.
std::unique_ptr<TDbConnection> TConnectionPool::TakeLiveIdle(std::unique_lock<std::mutex>& lock) {
  while (!idle_.empty()) {
    std::unique_ptr<TDbConnection> connection = std::move(idle_.back().Connection);
    idle_.pop_back();
    lock.unlock();
    const bool alive = connection->IsAlive();
    if (!alive) connection.reset();
    lock.lock();
    if (alive) return connection;
    --open_;
  }
  return nullptr;
}

// Opens a new connection, counted before the lock is let go so that no
// other thread can open one too many. REQUIRES: open_ < settings_.Size.
std::unique_ptr<TDbConnection> TConnectionPool::OpenNew(std::unique_lock<std::mutex>& lock) {
  ++open_;
  lock.unlock();
  try {
    std::unique_ptr<TDbConnection> connection = connect_();
    lock.lock();
    return connection;
  } catch (...) {
    lock.lock();
    --open_;
    freed_.notify_one();
    throw;
  }
}

void TConnectionPool::Release(std::unique_ptr<TDbConnection> connection, bool reusable) noexcept {
  if (!connection) return;
  if (reusable) {
    try {
      connection->ResetSession();
    } catch (...) {
      reusable = false;
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!reusable || closing_) {
    lock.unlock();
    Forget(std::move(connection));
    return;
  }
  idle_.push_back(TIdleConnection{std::move(connection), TClock::now()});
  lock.unlock();
  freed_.notify_one();
}

// Closes a connection that will not be handed out again.
void TConnectionPool::Forget(std::unique_ptr<TDbConnection> connection) noexcept {
  connection.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
  }
  freed_.notify_one();
}

void TConnectionPool::CloseIdleLoop() {
  // Wakes a few times per idle period, so a connection lives at most about
  // a quarter period longer than asked.
  const auto period = std::max(settings_.Idle / 4, std::chrono::milliseconds(10));
  std::unique_lock<std::mutex> lock(mutex_);
  while (!closing_) {
    closingChanged_.wait_for(lock, period, [this] { return closing_; });
    const TClock::time_point oldestKept = TClock::now() - settings_.Idle;
    std::vector<TIdleConnection> expired;
    auto firstKept = std::partition(idle_.begin(), idle_.end(), [&](const TIdleConnection& c) {
      return c.Since <= oldestKept;
    });
    std::move(idle_.begin(), firstKept, std::back_inserter(expired));
    idle_.erase(idle_.begin(), firstKept);
    open_ -= expired.size();
    lock.unlock();
    expired.clear();  // closed outside the lock
    lock.lock();
  }
}

size_t TConnectionPool::OpenCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

size_t TConnectionPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

size_t TConnectionPool::WaitingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

std::unique_ptr<TConnectionSource> MakeConnectionSource(const TDBJson& db) {
  if (db.pool_size <= 0) return std::make_unique<TDirectConnectionSource>(db);
  TPoolSettings settings;
  settings.Size = static_cast<size_t>(db.pool_size);
  settings.Wait = std::chrono::seconds(std::max<int64_t>(db.pool_wait, 0));
  settings.Idle = std::chrono::seconds(std::max<int64_t>(db.pool_idle, 1));
  return std::make_unique<TConnectionPool>(settings, [db] { return OpenConnection(db); });
}

}  // namespace tesk
