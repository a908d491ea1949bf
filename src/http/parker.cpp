// Parking (see parker.h).
#include "http/parker.h"

namespace tesk {

using http_internal::DrainEventFd;
using http_internal::SignalEventFd;
using http_internal::TWatchEnd;

bool THTTPServer::TParker::TakeReady(TParked& connection) {
  std::lock_guard lock(readyMutex_);
  if (readyQueue_.empty()) return false;
  connection = std::move(readyQueue_.front());
  readyQueue_.pop_front();
  if (readyQueue_.empty()) DrainEventFd(ready_.Fd());
  return true;
}

bool THTTPServer::TParker::Readable(TParked& connection) {
  // The socket leaves the epoll set before the connection leaves the thread.
  Unwatch(connection.Socket);
  std::lock_guard lock(readyMutex_);
  if (closed_) return false;  // closed with the watcher's entry
  if (readyQueue_.empty()) SignalEventFd(ready_.Fd());
  readyQueue_.push_back(std::move(connection));
  return false;
}

void THTTPServer::TParker::Close() {
  EndWatching(TWatchEnd::DropWatched);
  std::deque<TParked> dropped;
  std::lock_guard lock(readyMutex_);
  closed_ = true;
  dropped.swap(readyQueue_);
}

}  // namespace tesk
