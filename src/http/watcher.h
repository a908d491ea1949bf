// Watching idle connections: http_internal::TConnectionWatcher, the machine
// that the parker (parker.h) and the lingerer (lingerer.h) are built on. One
// thread watches many connections with epoll until each one's client sends
// (or closes) or its deadline passes, so that a waiting connection costs a
// descriptor but no thread.
//
// Internal to the HTTP server: only the parker and the lingerer derive from
// it. Ownership and thread safety: see the class.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/socketio.h"
#include "util/fileio.h"

namespace tesk::http_internal {

// How a watcher's thread ends (TConnectionWatcher::EndWatching).
enum class TWatchEnd {
  DropWatched,   // at once, closing the connections still watched
  AfterWatched,  // once the connections watched by then have left
};

// Watches connections of type TConnection (which holds its socket as the
// TFile member Socket) until their client sends or their deadline passes.
// When the client sends (or closes, or the connection fails), the thread
// calls Readable, which the derived class defines; when the deadline passes
// first, the connection is closed.
//
// Ownership: the derived object is shared by its users and its thread
// (StartNew); the thread ends after EndWatching, and a connection that
// leaves the watcher is closed unless Readable moved it away.
// Thread safety: Watch and EndWatching may be called from any thread; the
// watched connections, and the calls of Readable, belong to the thread.
template <class TConnection>
class TConnectionWatcher {
 public:
  TConnectionWatcher(const TConnectionWatcher&) = delete;
  TConnectionWatcher& operator=(const TConnectionWatcher&) = delete;
  virtual ~TConnectionWatcher() = default;

  // The connections watched (or being handed over) now.
  size_t WatchedCount() const { return watching_.load(); }

 protected:
  // batchPause: how long the thread rests after a wait that returned some
  // events but not a full batch, so that under load its next wait collects
  // many events at once instead of waking it for each connection; zero for
  // no rest. Throws std::system_error when the descriptors cannot be opened.
  explicit TConnectionWatcher(std::chrono::milliseconds batchPause = {})
      : wakeup_(OpenEventFd()),
        epoll_(OpenEpollWokenBy(wakeup_.Fd(), kWakeupKey)),
        batchPause_(batchPause) {}

  // A new TOwner (the class deriving from this one) with its thread running;
  // the thread keeps it alive until it ends. Throws std::system_error when
  // the thread or the descriptors cannot be had.
  template <class TOwner>
  static std::shared_ptr<TOwner> StartNew() {
    auto owner = std::make_shared<TOwner>();
    std::thread([owner] { owner->Run(); }).detach();
    return owner;
  }

  // Takes over connection until its client sends or deadline passes, and
  // returns true; returns false and leaves connection alone when it cannot
  // be watched, the watcher is ending, or limit connections are watched
  // already.
  bool Watch(TConnection& connection, TClock::time_point deadline, size_t limit = SIZE_MAX);
  // Ends the thread as end says; no connection is watched any more.
  void EndWatching(TWatchEnd end);
  // Takes socket out of the epoll set, so that Readable can hand its
  // connection on instead of letting it close.
  void Unwatch(const TFile& socket) {
    ::epoll_ctl(epoll_.Fd(), EPOLL_CTL_DEL, socket.Fd(), nullptr);
  }

 private:
  struct TEntry {
    TConnection Connection;
    TClock::time_point Deadline;
  };
  using TEntries = std::unordered_map<uint64_t, TEntry>;
  // What only the thread touches: the watched connections by key, and their
  // keys in the order of their deadlines.
  struct TWatched {
    TEntries Entries;
    std::set<std::pair<TClock::time_point, uint64_t>> Deadlines;
  };
  static constexpr uint64_t kWakeupKey = 0;
  static constexpr int kEventBatch = 64;

  // Called on the thread when the client of connection sent bytes, closed
  // or failed. Returns whether to go on watching the connection.
  virtual bool Readable(TConnection& connection) = 0;

  // Queues connection, registered under key, for the thread; false when the
  // watcher is ending.
  bool HandOver(uint64_t key, TConnection& connection, TClock::time_point deadline);
  void Run();
  // Moves the connections handed over since into watched and notes the first
  // deadline as the end of the coming wait; false once the thread is to end.
  bool Adopt(TWatched& watched);
  void OnReadable(TWatched& watched, uint64_t key);
  void CloseExpired(TWatched& watched);
  void Forget(TWatched& watched, typename TEntries::iterator entry);

  const TFile wakeup_;  // an eventfd in epoll_ under kWakeupKey
  const TFile epoll_;
  const std::chrono::milliseconds batchPause_;
  std::atomic<uint64_t> nextKey_{kWakeupKey + 1};
  // Connections handed over and not closed or handed on again.
  std::atomic<size_t> watching_{0};
  std::mutex mutex_;
  std::vector<std::pair<uint64_t, TEntry>> incoming_;  // GUARDED_BY(mutex_)
  std::optional<TWatchEnd> end_;                       // GUARDED_BY(mutex_)
  // When the thread's coming wait ends at the latest (its first deadline).
  TClock::time_point waitEnd_ = TClock::time_point::max();  // GUARDED_BY(mutex_)
};

template <class TConnection>
bool TConnectionWatcher<TConnection>::Watch(TConnection& connection, TClock::time_point deadline,
                                            size_t limit) {
  if (watching_.fetch_add(1) < limit) {
    // Registered before it is handed over: an event for a key not adopted
    // yet is simply reported again by the next wait.
    const uint64_t key = nextKey_.fetch_add(1);
    if (AddToEpoll(epoll_.Fd(), connection.Socket.Fd(), EPOLLIN | EPOLLRDHUP, key)) {
      if (HandOver(key, connection, deadline)) return true;
      Unwatch(connection.Socket);  // the watcher is ending
    }
  }
  watching_.fetch_sub(1);
  return false;
}

template <class TConnection>
bool TConnectionWatcher<TConnection>::HandOver(uint64_t key, TConnection& connection,
                                               TClock::time_point deadline) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (end_) return false;
    // The thread adopts the connection whenever it wakes next; only an
    // earlier deadline than its wait's end needs it woken now (and once woken,
    // it wakes no later than this deadline).
    wake = deadline < waitEnd_;
    if (wake) waitEnd_ = deadline;
    incoming_.emplace_back(key, TEntry{std::move(connection), deadline});
  }
  if (wake) SignalEventFd(wakeup_.Fd());
  return true;
}

template <class TConnection>
void TConnectionWatcher<TConnection>::EndWatching(TWatchEnd end) {
  {
    std::lock_guard lock(mutex_);
    end_ = end;
  }
  SignalEventFd(wakeup_.Fd());
}

template <class TConnection>
void TConnectionWatcher<TConnection>::Run() {
  TWatched watched;
  epoll_event events[kEventBatch];
  while (Adopt(watched)) {
    const int timeout =
        watched.Deadlines.empty() ? -1 : MillisecondsUntil(watched.Deadlines.begin()->first);
    const int ready = ::epoll_wait(epoll_.Fd(), events, kEventBatch, timeout);
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == kWakeupKey) {
        DrainEventFd(wakeup_.Fd());
      } else {
        OnReadable(watched, events[i].data.u64);
      }
    }
    CloseExpired(watched);
    if (ready > 0 && ready < kEventBatch && batchPause_.count() > 0) {
      std::this_thread::sleep_for(batchPause_);
    }
  }
}  // the connections still watched close with watched

template <class TConnection>
bool TConnectionWatcher<TConnection>::Adopt(TWatched& watched) {
  std::lock_guard lock(mutex_);
  const bool drained = incoming_.empty() && watched.Entries.empty();
  if (end_ == TWatchEnd::DropWatched || (end_ == TWatchEnd::AfterWatched && drained)) {
    incoming_.clear();
    return false;
  }
  for (auto& [key, entry] : incoming_) {
    watched.Deadlines.emplace(entry.Deadline, key);
    watched.Entries.emplace(key, std::move(entry));
  }
  incoming_.clear();
  waitEnd_ =
      watched.Deadlines.empty() ? TClock::time_point::max() : watched.Deadlines.begin()->first;
  return true;
}

template <class TConnection>
void TConnectionWatcher<TConnection>::OnReadable(TWatched& watched, uint64_t key) {
  const auto entry = watched.Entries.find(key);
  if (entry == watched.Entries.end()) return;  // adopted with the next round
  if (!Readable(entry->second.Connection)) Forget(watched, entry);
}

template <class TConnection>
void TConnectionWatcher<TConnection>::CloseExpired(TWatched& watched) {
  const TClock::time_point now = TClock::now();
  while (!watched.Deadlines.empty() && watched.Deadlines.begin()->first <= now) {
    Forget(watched, watched.Entries.find(watched.Deadlines.begin()->second));
  }
}

template <class TConnection>
void TConnectionWatcher<TConnection>::Forget(TWatched& watched, typename TEntries::iterator entry) {
  watched.Deadlines.erase({entry->second.Deadline, entry->first});
  watched.Entries.erase(entry);  // closing a socket takes it out of the epoll set
  watching_.fetch_sub(1);
}

}  // namespace tesk::http_internal
