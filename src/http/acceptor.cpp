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
using http_internal::ClassifyAcceptError;
using http_internal::InputWaiting;
using http_internal::TAcceptFailure;
using http_internal::TClock;

THTTPServer::TAcceptSource::TAcceptSource(std::shared_ptr<THTTPServer> Server, int ListenFd,
                                          std::shared_ptr<TParker> Parker)
    : FServer(std::move(Server)),
      FListenFd(ListenFd),
      FParker(std::move(Parker)),
      FEpoll(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!FEpoll.IsOpen()) throw PosixError("epoll_create1", errno);
  for (const int fd : {FListenFd, FParker->ReadyFd()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(FEpoll.Fd(), EPOLL_CTL_ADD, fd, &event) != 0) {
      throw PosixError("epoll_ctl", errno);
    }
  }
}

TTaskSource::TWaitEnd THTTPServer::TAcceptSource::Take(TTask& Task) {
  TClock::time_point idle_since = TClock::now();
  for (;;) {
    if (FServer->FStopRequested.load()) return TWaitEnd::Closed;
    // Connections ready again come first: they were accepted earlier.
    TParked ready;
    if (FParker->TakeReady(ready)) {
      Task = ServingTask(std::move(ready));
      return TWaitEnd::Task;
    }
    if (AcceptOne(Task)) {
      if (Task) return TWaitEnd::Task;
      idle_since = TClock::now();  // parked: not idle
      continue;
    }
    const int error = errno;
    if (FServer->FStopRequested.load()) return TWaitEnd::Closed;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (TClock::now() - idle_since >= kIdleThreadTime) return TWaitEnd::Idle;
      // Bounded, so that a stop is seen even without an event.
      epoll_event events[4];
      ::epoll_wait(FEpoll.Fd(), events, 4, static_cast<int>(kAcceptWaitStep.count()));
      continue;
    }
    if (!AbsorbAcceptError(error)) {
      RecordFailure(error);
      FServer->Deactivate();
      return TWaitEnd::Closed;
    }
  }
}

bool THTTPServer::TAcceptSource::AcceptOne(TTask& Task) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(FListenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) return false;
  FShortageLog.Succeeded();
  TParked connection{TFile(fd), AddressText(peer), 0};
  // A client that has sent nothing yet waits without a thread, for at most
  // the read timeout.
  Task = nullptr;
  if (!InputWaiting(fd) && FParker->Park(connection, FServer->FReadTimeout)) return true;
  Task = ServingTask(std::move(connection));
  return true;
}

TTaskSource::TTask THTTPServer::TAcceptSource::ServingTask(TParked Connection) const {
  auto connection = std::make_shared<TParked>(std::move(Connection));
  return [server = FServer, parker = FParker, connection] {
    server->ServeAndFinish(std::move(*connection), *parker);
  };
}

bool THTTPServer::TAcceptSource::AbsorbAcceptError(int Error) {
  switch (ClassifyAcceptError(Error)) {
    case TAcceptFailure::Retry:
      return true;
    case TAcceptFailure::OutOfResources:
      FShortageLog.Failed("Accept failed: " + std::generic_category().message(Error));
      std::this_thread::sleep_for(kAcceptPause);
      return true;
    case TAcceptFailure::Fatal:
      break;
  }
  return false;
}

void THTTPServer::TAcceptSource::RecordFailure(int Error) {
  std::lock_guard lock(FFailureMutex);
  if (!FFailure) FFailure = std::make_exception_ptr(PosixError("accept", Error));
}

void THTTPServer::TAcceptSource::RethrowFailure() const {
  std::lock_guard lock(FFailureMutex);
  if (FFailure) std::rethrow_exception(FFailure);
}

}  // namespace tesk
