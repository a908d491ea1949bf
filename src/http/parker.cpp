// Parking (see parker.h).
#include "http/parker.h"

#include <sys/epoll.h>

#include <cerrno>
#include <thread>

namespace tesk {

using http_internal::DrainEventFd;
using http_internal::MillisecondsUntil;
using http_internal::OpenEpollWokenBy;
using http_internal::OpenEventFd;
using http_internal::SignalEventFd;

std::shared_ptr<THTTPServer::TParker> THTTPServer::TParker::Start() {
  TFile wakeup = OpenEventFd();
  TFile ready = OpenEventFd();
  TFile epoll = OpenEpollWokenBy(wakeup.Fd(), kWakeupKey);
  auto parker = std::make_shared<TParker>(std::move(epoll), std::move(wakeup), std::move(ready));
  std::thread([parker] { parker->Run(); }).detach();
  return parker;
}

bool THTTPServer::TParker::Park(TParked& connection, std::chrono::milliseconds wait) {
  uint64_t key;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    key = nextKey_++;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = key;
  if (::epoll_ctl(epoll_.Fd(), EPOLL_CTL_ADD, connection.Socket.Fd(), &event) != 0) return false;
  bool wake;
  {
    std::lock_guard lock(mutex_);
    const TClock::time_point deadline = TClock::now() + wait;
    // The thread adopts the connection whenever it wakes next; only an
    // earlier deadline than its wait's end needs it woken now.
    wake = deadline < waitEnd_;
    incoming_.emplace_back(key, TEntry{std::move(connection), deadline});
  }
  if (wake) SignalEventFd(wakeup_.Fd());
  return true;
}

bool THTTPServer::TParker::TakeReady(TParked& connection) {
  std::lock_guard lock(mutex_);
  if (readyQueue_.empty()) return false;
  connection = std::move(readyQueue_.front());
  readyQueue_.pop_front();
  if (readyQueue_.empty()) DrainEventFd(ready_.Fd());
  return true;
}

void THTTPServer::TParker::MakeReady(TParked connection) {
  std::lock_guard lock(mutex_);
  if (closed_) return;  // closed with Connection
  if (readyQueue_.empty()) SignalEventFd(ready_.Fd());
  readyQueue_.push_back(std::move(connection));
}

void THTTPServer::TParker::Close() {
  std::deque<TParked> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(readyQueue_);
  }
  SignalEventFd(wakeup_.Fd());
}

void THTTPServer::TParker::Run() {
  std::unordered_map<uint64_t, TEntry> entries;
  TDeadlines deadlines;
  epoll_event events[kEventBatch];
  for (;;) {
    if (!Adopt(entries, deadlines)) return;  // closing drops every entry
    const int timeout = deadlines.empty() ? -1 : MillisecondsUntil(deadlines.begin()->first);
    const int ready = ::epoll_wait(epoll_.Fd(), events, kEventBatch, timeout);
    for (int i = 0; i < ready; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kWakeupKey) {
        DrainEventFd(wakeup_.Fd());
        continue;
      }
      const auto entry = entries.find(key);
      if (entry == entries.end()) continue;  // adopted with the next round
      ::epoll_ctl(epoll_.Fd(), EPOLL_CTL_DEL, entry->second.Connection.Socket.Fd(), nullptr);
      deadlines.erase({entry->second.Deadline, key});
      MakeReady(std::move(entry->second.Connection));
      entries.erase(entry);
    }
    const TClock::time_point now = TClock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      entries.erase(deadlines.begin()->second);  // closing takes it out of FEpoll
      deadlines.erase(deadlines.begin());
    }
  }
}

bool THTTPServer::TParker::Adopt(std::unordered_map<uint64_t, TEntry>& entries,
                                 TDeadlines& deadlines) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  for (auto& [key, entry] : incoming_) {
    deadlines.emplace(entry.Deadline, key);
    entries.emplace(key, std::move(entry));
  }
  incoming_.clear();
  waitEnd_ = deadlines.empty() ? TClock::time_point::max() : deadlines.begin()->first;
  return true;
}

}  // namespace tesk
