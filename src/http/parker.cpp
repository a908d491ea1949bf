// Parking (see parker.h).
#include "http/parker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <thread>

namespace tesk {

using http_internal::DrainEventFd;
using http_internal::MillisecondsUntil;
using http_internal::SignalEventFd;

std::shared_ptr<THTTPServer::TParker> THTTPServer::TParker::Start() {
  TFile epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.IsOpen()) throw PosixError("epoll_create1", errno);
  TFile wakeup(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeup.IsOpen()) throw PosixError("eventfd", errno);
  TFile ready(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ready.IsOpen()) throw PosixError("eventfd", errno);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeupKey;
  if (::epoll_ctl(epoll.Fd(), EPOLL_CTL_ADD, wakeup.Fd(), &event) != 0) {
    throw PosixError("epoll_ctl", errno);
  }
  auto parker = std::make_shared<TParker>(std::move(epoll), std::move(wakeup), std::move(ready));
  std::thread([parker] { parker->Run(); }).detach();
  return parker;
}

bool THTTPServer::TParker::Park(TParked& Connection, std::chrono::milliseconds Wait) {
  uint64_t key;
  {
    std::lock_guard lock(FMutex);
    if (FClosed) return false;
    key = FNextKey++;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = key;
  if (::epoll_ctl(FEpoll.Fd(), EPOLL_CTL_ADD, Connection.Socket.Fd(), &event) != 0) return false;
  bool wake;
  {
    std::lock_guard lock(FMutex);
    const TClock::time_point deadline = TClock::now() + Wait;
    // The thread adopts the connection whenever it wakes next; only an
    // earlier deadline than its wait's end needs it woken now.
    wake = deadline < FWaitEnd;
    FIncoming.emplace_back(key, TEntry{std::move(Connection), deadline});
  }
  if (wake) SignalEventFd(FWakeup.Fd());
  return true;
}

bool THTTPServer::TParker::TakeReady(TParked& Connection) {
  std::lock_guard lock(FMutex);
  if (FReadyQueue.empty()) return false;
  Connection = std::move(FReadyQueue.front());
  FReadyQueue.pop_front();
  if (FReadyQueue.empty()) DrainEventFd(FReady.Fd());
  return true;
}

void THTTPServer::TParker::MakeReady(TParked Connection) {
  std::lock_guard lock(FMutex);
  if (FClosed) return;  // closed with Connection
  if (FReadyQueue.empty()) SignalEventFd(FReady.Fd());
  FReadyQueue.push_back(std::move(Connection));
}

void THTTPServer::TParker::Close() {
  std::deque<TParked> dropped;
  {
    std::lock_guard lock(FMutex);
    FClosed = true;
    dropped.swap(FReadyQueue);
  }
  SignalEventFd(FWakeup.Fd());
}

void THTTPServer::TParker::Run() {
  std::unordered_map<uint64_t, TEntry> entries;
  TDeadlines deadlines;
  epoll_event events[kEventBatch];
  for (;;) {
    if (!Adopt(entries, deadlines)) return;  // closing drops every entry
    const int timeout = deadlines.empty() ? -1 : MillisecondsUntil(deadlines.begin()->first);
    const int ready = ::epoll_wait(FEpoll.Fd(), events, kEventBatch, timeout);
    for (int i = 0; i < ready; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kWakeupKey) {
        DrainEventFd(FWakeup.Fd());
        continue;
      }
      const auto entry = entries.find(key);
      if (entry == entries.end()) continue;  // adopted with the next round
      ::epoll_ctl(FEpoll.Fd(), EPOLL_CTL_DEL, entry->second.Connection.Socket.Fd(), nullptr);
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

bool THTTPServer::TParker::Adopt(std::unordered_map<uint64_t, TEntry>& Entries,
                                 TDeadlines& Deadlines) {
  std::lock_guard lock(FMutex);
  if (FClosed) return false;
  for (auto& [key, entry] : FIncoming) {
    Deadlines.emplace(entry.Deadline, key);
    Entries.emplace(key, std::move(entry));
  }
  FIncoming.clear();
  FWaitEnd = Deadlines.empty() ? TClock::time_point::max() : Deadlines.begin()->first;
  return true;
}

}  // namespace tesk
