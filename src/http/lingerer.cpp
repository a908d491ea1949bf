// Ending answered connections (see lingerer.h).
#include "http/lingerer.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

namespace tesk {

namespace {

constexpr size_t kReadChunkBytes = 16 * 1024;
// How long, and for how many bytes, a connection lingers at most.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 1024 * 1024;
// The part of the descriptor limit that may linger (see DescriptorShare).
constexpr rlim_t kDescriptorShare = 8;

}  // namespace

namespace http_internal {

size_t DescriptorShare() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur / kDescriptorShare);
}

TClientInput DropWaitingInput(int fd) {
  char buffer[kRequestChunkBytes];
  TClientInput input = TClientInput::Quiet;
  for (size_t total = 0; total < kLingerBytes;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      input = TClientInput::Sending;
      total += static_cast<size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return input;
    } else {
      return TClientInput::Ended;
    }
  }
  return TClientInput::Sending;
}

}  // namespace http_internal

using http_internal::DescriptorShare;
using http_internal::DrainEventFd;
using http_internal::MillisecondsUntil;
using http_internal::OpenEpollWokenBy;
using http_internal::OpenEventFd;
using http_internal::SignalEventFd;

std::shared_ptr<THTTPServer::TLingerer> THTTPServer::TLingerer::Start() {
  TFile wakeup = OpenEventFd();
  TFile epoll = OpenEpollWokenBy(wakeup.Fd(), kWakeupKey);
  auto lingerer = std::make_shared<TLingerer>(std::move(epoll), std::move(wakeup));
  std::thread([lingerer] { lingerer->Run(); }).detach();
  return lingerer;
}

bool THTTPServer::TLingerer::Reserve() {
  if (lingering_.fetch_add(1) < DescriptorShare()) return true;
  lingering_.fetch_sub(1);
  return false;
}

bool THTTPServer::TLingerer::Add(TFile& socket) {
  if (!Reserve()) return false;
  uint64_t key;
  {
    std::lock_guard lock(mutex_);
    key = nextKey_++;
  }
  // Registered before it is handed over: an event for a key not yet adopted
  // is simply reported again by the next wait.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key;
  if (::epoll_ctl(epoll_.Fd(), EPOLL_CTL_ADD, socket.Fd(), &event) != 0) {
    lingering_.fetch_sub(1);
    return false;
  }
  bool wake;
  {
    std::lock_guard lock(mutex_);
    // Taken under the lock, so that deadlines are in the order of FIncoming.
    incoming_.push_back(TIncoming{key, std::move(socket), TClock::now() + kLingerTime});
    wake = std::exchange(sleeping_, false);
  }
  if (wake) Wake();
  return true;
}

void THTTPServer::TLingerer::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  Wake();
}

void THTTPServer::TLingerer::Wake() { SignalEventFd(wakeup_.Fd()); }

void THTTPServer::TLingerer::Run() {
  TWatched watched;
  std::vector<char> buffer(kReadChunkBytes);
  epoll_event events[kEventBatch];
  for (;;) {
    const int timeout = AdoptIncoming(watched, /*GoingToSleep=*/true);
    if (timeout == -2) return;
    const int ready = ::epoll_wait(epoll_.Fd(), events, kEventBatch, timeout);
    AdoptIncoming(watched, /*GoingToSleep=*/false);
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == kWakeupKey) {
        DrainEventFd(wakeup_.Fd());
      } else {
        DropInput(watched, events[i].data.u64, buffer);
      }
    }
    CloseExpired(watched);
    // Under load, a short pause lets the next wait collect many events at
    // once instead of waking the thread for each connection.
    if (ready > 0 && ready < kEventBatch) std::this_thread::sleep_for(kLingerBatchPause);
  }
}

int THTTPServer::TLingerer::AdoptIncoming(TWatched& watched, bool goingToSleep) {
  std::vector<TIncoming> incoming;
  {
    std::lock_guard lock(mutex_);
    incoming.swap(incoming_);
    if (goingToSleep && incoming.empty() && watched.Entries.empty()) {
      if (closed_) return -2;
      sleeping_ = true;
      return -1;
    }
    if (!goingToSleep) sleeping_ = false;
  }
  for (TIncoming& added : incoming) {
    watched.Entries.emplace(added.Key, TEntry{std::move(added.Socket)});
    watched.Deadlines.emplace_back(added.Deadline, added.Key);
  }
  // Keys at the front that were closed early set no deadline.
  while (!watched.Deadlines.empty() &&
         !watched.Entries.contains(watched.Deadlines.front().second)) {
    watched.Deadlines.pop_front();
  }
  if (watched.Deadlines.empty()) return -1;
  return MillisecondsUntil(watched.Deadlines.front().first);
}

void THTTPServer::TLingerer::DropInput(TWatched& watched, uint64_t key, std::vector<char>& buffer) {
  const auto entry = watched.Entries.find(key);
  if (entry == watched.Entries.end()) return;
  TEntry& lingering = entry->second;
  // One read per event: the descriptor is level-triggered, so more input
  // is reported again.
  const ssize_t got = ::recv(lingering.Socket.Fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got > 0) {
    lingering.Dropped += static_cast<size_t>(got);
    if (lingering.Dropped < kLingerBytes) return;
  } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  Forget(watched, key);
}

void THTTPServer::TLingerer::CloseExpired(TWatched& watched) {
  const TClock::time_point now = TClock::now();
  while (!watched.Deadlines.empty() && watched.Deadlines.front().first <= now) {
    Forget(watched, watched.Deadlines.front().second);
    watched.Deadlines.pop_front();
  }
}

void THTTPServer::TLingerer::Forget(TWatched& watched, uint64_t key) {
  // Closing the socket takes it out of the epoll set.
  if (watched.Entries.erase(key) != 0) lingering_.fetch_sub(1);
}

}  // namespace tesk
