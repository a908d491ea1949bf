// Ending answered connections (see lingerer.h).
#include "http/lingerer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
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

TClientInput DropWaitingInput(int Fd) {
  char buffer[kRequestChunkBytes];
  TClientInput input = TClientInput::Quiet;
  for (size_t total = 0; total < kLingerBytes;) {
    const ssize_t got = ::recv(Fd, buffer, sizeof buffer, MSG_DONTWAIT);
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
using http_internal::MillisecondsUntil;

std::shared_ptr<THTTPServer::TLingerer> THTTPServer::TLingerer::Start() {
  TFile epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.IsOpen()) throw PosixError("epoll_create1", errno);
  TFile wakeup(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeup.IsOpen()) throw PosixError("eventfd", errno);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeupKey;
  if (::epoll_ctl(epoll.Fd(), EPOLL_CTL_ADD, wakeup.Fd(), &event) != 0) {
    throw PosixError("epoll_ctl", errno);
  }
  auto lingerer = std::make_shared<TLingerer>(std::move(epoll), std::move(wakeup));
  std::thread([lingerer] { lingerer->Run(); }).detach();
  return lingerer;
}

bool THTTPServer::TLingerer::Reserve() {
  if (FLingering.fetch_add(1) < DescriptorShare()) return true;
  FLingering.fetch_sub(1);
  return false;
}

bool THTTPServer::TLingerer::Add(TFile& Socket) {
  if (!Reserve()) return false;
  uint64_t key;
  {
    std::lock_guard lock(FMutex);
    key = FNextKey++;
  }
  // Registered before it is handed over: an event for a key not yet adopted
  // is simply reported again by the next wait.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key;
  if (::epoll_ctl(FEpoll.Fd(), EPOLL_CTL_ADD, Socket.Fd(), &event) != 0) {
    FLingering.fetch_sub(1);
    return false;
  }
  bool wake;
  {
    std::lock_guard lock(FMutex);
    // Taken under the lock, so that deadlines are in the order of FIncoming.
    FIncoming.push_back(TIncoming{key, std::move(Socket), TClock::now() + kLingerTime});
    wake = std::exchange(FSleeping, false);
  }
  if (wake) Wake();
  return true;
}

void THTTPServer::TLingerer::Close() {
  {
    std::lock_guard lock(FMutex);
    FClosed = true;
  }
  Wake();
}

void THTTPServer::TLingerer::Wake() {
  const uint64_t one = 1;
  // Only fails when the counter is already non-zero: the thread wakes anyway.
  [[maybe_unused]] const ssize_t written = ::write(FWakeup.Fd(), &one, sizeof one);
}

void THTTPServer::TLingerer::Run() {
  TWatched watched;
  std::vector<char> buffer(kReadChunkBytes);
  epoll_event events[kEventBatch];
  for (;;) {
    const int timeout = AdoptIncoming(watched, /*GoingToSleep=*/true);
    if (timeout == -2) return;
    const int ready = ::epoll_wait(FEpoll.Fd(), events, kEventBatch, timeout);
    AdoptIncoming(watched, /*GoingToSleep=*/false);
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == kWakeupKey) {
        uint64_t count;
        [[maybe_unused]] const ssize_t got = ::read(FWakeup.Fd(), &count, sizeof count);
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

int THTTPServer::TLingerer::AdoptIncoming(TWatched& Watched, bool GoingToSleep) {
  std::vector<TIncoming> incoming;
  {
    std::lock_guard lock(FMutex);
    incoming.swap(FIncoming);
    if (GoingToSleep && incoming.empty() && Watched.Entries.empty()) {
      if (FClosed) return -2;
      FSleeping = true;
      return -1;
    }
    if (!GoingToSleep) FSleeping = false;
  }
  for (TIncoming& added : incoming) {
    Watched.Entries.emplace(added.Key, TEntry{std::move(added.Socket)});
    Watched.Deadlines.emplace_back(added.Deadline, added.Key);
  }
  // Keys at the front that were closed early set no deadline.
  while (!Watched.Deadlines.empty() &&
         !Watched.Entries.contains(Watched.Deadlines.front().second)) {
    Watched.Deadlines.pop_front();
  }
  if (Watched.Deadlines.empty()) return -1;
  return MillisecondsUntil(Watched.Deadlines.front().first);
}

void THTTPServer::TLingerer::DropInput(TWatched& Watched, uint64_t Key, std::vector<char>& Buffer) {
  const auto entry = Watched.Entries.find(Key);
  if (entry == Watched.Entries.end()) return;
  TEntry& watched = entry->second;
  // One read per event: the descriptor is level-triggered, so more input
  // is reported again.
  const ssize_t got = ::recv(watched.Socket.Fd(), Buffer.data(), Buffer.size(), MSG_DONTWAIT);
  if (got > 0) {
    watched.Dropped += static_cast<size_t>(got);
    if (watched.Dropped < kLingerBytes) return;
  } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  Forget(Watched, Key);
}

void THTTPServer::TLingerer::CloseExpired(TWatched& Watched) {
  const TClock::time_point now = TClock::now();
  while (!Watched.Deadlines.empty() && Watched.Deadlines.front().first <= now) {
    Forget(Watched, Watched.Deadlines.front().second);
    Watched.Deadlines.pop_front();
  }
}

void THTTPServer::TLingerer::Forget(TWatched& Watched, uint64_t Key) {
  // Closing the socket takes it out of the epoll set.
  if (Watched.Entries.erase(Key) != 0) FLingering.fetch_sub(1);
}

}  // namespace tesk
