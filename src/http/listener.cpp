// Listening and accepting (see listener.h).
#include "http/listener.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <mutex>

#include "http/socketio.h"

namespace tesk::http_internal {

namespace {

// How long the kernel keeps a connection that has sent nothing yet from
// accept() (TCP_DEFER_ACCEPT, see OpenListener).
constexpr int kDeferAcceptSeconds = 1;

// Searched linearly by IsShortageError; ClassifyAcceptError consults this list before
// kAcceptErrors, so these errors never come out as Retry.
constexpr int kShortageErrors[] = {EMFILE, ENFILE, ENOMEM, ENOBUFS, ENOSPC, EDQUOT};

struct TAcceptErrorRow {
  int Error;
  TAcceptFailure Kind;
};

// Every row maps to Retry; an errno in neither table, such as EBADF or EINVAL, falls through to
// Fatal in ClassifyAcceptError.
constexpr TAcceptErrorRow kAcceptErrors[] = {
    {EINTR, TAcceptFailure::Retry},       {ECONNABORTED, TAcceptFailure::Retry},
    {EPROTO, TAcceptFailure::Retry},      {EAGAIN, TAcceptFailure::Retry},
    {EPERM, TAcceptFailure::Retry},       {ENETDOWN, TAcceptFailure::Retry},
    {ENETUNREACH, TAcceptFailure::Retry}, {ENOPROTOOPT, TAcceptFailure::Retry},
    {EHOSTDOWN, TAcceptFailure::Retry},   {EHOSTUNREACH, TAcceptFailure::Retry},
    {ENONET, TAcceptFailure::Retry},      {ETIMEDOUT, TAcceptFailure::Retry},
    {ECONNRESET, TAcceptFailure::Retry},
};

}  // namespace

void IgnoreSigPipeOnce() {
  // A function-local static, so concurrent first calls from several threads still install the
  // handler once, and later calls leave the signal disposition untouched.
  static std::once_flag once;
  // sendfile has no MSG_NOSIGNAL: a client that goes away mid-file must not
  // end the process.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

TFile OpenListener(uint16_t port, std::chrono::milliseconds readTimeout) {
  // SOCK_NONBLOCK keeps accept() from blocking a pool thread; SOCK_CLOEXEC keeps the descriptor
  // out of any program the process execs. errno is read right after each failing call, before
  // anything can overwrite it.
  TFile listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.IsOpen()) throw PosixError("socket", errno);
  const int on = 1;
  // Lets a restarted server bind the port while connections of the previous one still linger in
  // TIME_WAIT.
  if (::setsockopt(listener.Fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw PosixError("setsockopt SO_REUSEADDR", errno);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Both fields go in network byte order; port 0 lets the kernel pick a free port, which LocalPort
  // reads back.
  address.sin_port = htons(port);
  if (::bind(listener.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw PosixError("bind 0.0.0.0:" + std::to_string(port), errno);
  }
  if (::listen(listener.Fd(), SOMAXCONN) != 0) throw PosixError("listen", errno);
  const int deferSeconds = kDeferAcceptSeconds;
  if (::setsockopt(listener.Fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds,
                   sizeof deferSeconds) != 0) {
    throw PosixError("setsockopt TCP_DEFER_ACCEPT", errno);
  }
  // A zero timeout would mean none at all.
  const std::chrono::milliseconds timeout = std::max(readTimeout, std::chrono::milliseconds(1));
  // With the floor above, a readTimeout of 0 or of -5 ms both become 1 ms.
  SetSocketTimeout(listener.Fd(), SO_SNDTIMEO, timeout);
  SetSocketTimeout(listener.Fd(), SO_RCVTIMEO, timeout);
  return listener;
}

uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw PosixError("getsockname", errno);
  }
  // The port comes in network byte order: bytes 0x1F 0x90 give 8080.
  return ntohs(address.sin_port);
}

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

bool IsShortageError(int error) {
  return std::find(std::begin(kShortageErrors), std::end(kShortageErrors), error) !=
         std::end(kShortageErrors);
}

TAcceptFailure ClassifyAcceptError(int error) {
  // Shortages are tested first, so EMFILE or ENOMEM give OutOfResources; then the table; anything
  // else gives Fatal.
  if (IsShortageError(error)) return TAcceptFailure::OutOfResources;
  for (const TAcceptErrorRow& row : kAcceptErrors) {
    if (row.Error == error) return row.Kind;
  }
  return TAcceptFailure::Fatal;
}

}  // namespace tesk::http_internal
