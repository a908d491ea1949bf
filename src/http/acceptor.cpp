// Accepting on pool threads (see acceptor.h).
#include "http/acceptor.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "http/listener.h"
#include "http/parker.h"
#include "http/socketio.h"

namespace tesk {

namespace {

// The pause after accept failed for lack of a resource.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How long a pool thread waits in accept() for a connection before it ends
// (the last waiting thread stays). Reached in steps of kAcceptWaitStep.
constexpr std::chrono::milliseconds kIdleThreadTime{60000};
// The longest single wait of a pool thread for a connection.
constexpr std::chrono::milliseconds kAcceptWaitStep{200};

}  // namespace

using http_internal::AddressText;
using http_internal::AddToEpoll;
using http_internal::ClassifyAcceptError;
using http_internal::InputWaiting;
using http_internal::OpenEpoll;
using http_internal::TAcceptFailure;
using http_internal::TClock;

THTTPServer::TAcceptSource::TAcceptSource(std::shared_ptr<THTTPServer> server, int listenFd,
                                          std::shared_ptr<TParker> parker)
    : server_(std::move(server)),
      listenFd_(listenFd),
      parker_(std::move(parker)),
      epoll_(OpenEpoll()) {
  for (const int fd : {listenFd_, parker_->ReadyFd()}) {
    if (!AddToEpoll(epoll_.Fd(), fd, EPOLLIN, static_cast<uint64_t>(fd))) {
      throw PosixError("epoll_ctl", errno);
    }
  }
}

TTaskSource::TWaitEnd THTTPServer::TAcceptSource::Take(TTask& task) {
  TClock::time_point idleSince = TClock::now();
  for (;;) {
    if (server_->stopRequested_.load()) return TWaitEnd::Closed;
    // Connections ready again come first: they were accepted earlier.
    TParked ready;
    if (parker_->TakeReady(ready)) {
      task = ServingTask(std::move(ready));
      return TWaitEnd::Task;
    }
    if (AcceptOne(task)) {
      if (task) return TWaitEnd::Task;
      idleSince = TClock::now();  // parked: not idle
      continue;
    }
    const int error = errno;
    if (server_->stopRequested_.load()) return TWaitEnd::Closed;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (TClock::now() - idleSince >= kIdleThreadTime) return TWaitEnd::Idle;
      // Bounded, so that a stop is seen even without an event.
      epoll_event events[4];
      ::epoll_wait(epoll_.Fd(), events, 4, static_cast<int>(kAcceptWaitStep.count()));
      continue;
    }
    if (!AbsorbAcceptError(error)) {
      RecordFailure(error);
      server_->Deactivate();
      return TWaitEnd::Closed;
    }
  }
}

bool THTTPServer::TAcceptSource::AcceptOne(TTask& task) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) return false;
  shortageLog_.Succeeded();
  TParked connection{TFile(fd), AddressText(peer), 0};
  // A client that has sent nothing yet waits without a thread, for at most
  // the read timeout.
  task = nullptr;
  if (!InputWaiting(fd) && parker_->Park(connection, server_->readTimeout_)) return true;
  task = ServingTask(std::move(connection));
  return true;
}

TTaskSource::TTask THTTPServer::TAcceptSource::ServingTask(TParked connection) const {
  auto shared = std::make_shared<TParked>(std::move(connection));
  return [server = server_, parker = parker_, shared] {
    server->ServeAndFinish(std::move(*shared), *parker);
  };
}

bool THTTPServer::TAcceptSource::AbsorbAcceptError(int error) {
  switch (ClassifyAcceptError(error)) {
    case TAcceptFailure::Retry:
      return true;
    case TAcceptFailure::OutOfResources:
      shortageLog_.Failed("Accept failed: " + std::generic_category().message(error));
      std::this_thread::sleep_for(kAcceptPause);
      return true;
    case TAcceptFailure::Fatal:
      break;
  }
  return false;
}

void THTTPServer::TAcceptSource::RecordFailure(int error) {
  std::lock_guard lock(failureMutex_);
  if (!failure_) failure_ = std::make_exception_ptr(PosixError("accept", error));
}

void THTTPServer::TAcceptSource::RethrowFailure() const {
  std::lock_guard lock(failureMutex_);
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace tesk
