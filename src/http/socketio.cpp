// Socket I/O of the HTTP server's connections (see socketio.h).
#include "http/socketio.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace tesk::http_internal {

namespace {

// A send that hit the send timeout reports EAGAIN: the client stopped reading.
[[noreturn]] void ThrowSendError(const char* context, int error) {
  throw PosixError(context, error == EAGAIN ? ETIMEDOUT : error);
}

// A file ended before the size announced for it: it shrank after its size
// was taken.
[[noreturn]] void ThrowFileShrank(const char* context) {
  throw std::runtime_error(std::string(context) + ": file shorter than its announced size");
}

}  // namespace

TFile OpenEventFd() {
  TFile file(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!file.IsOpen()) throw PosixError("eventfd", errno);
  return file;
}

TFile OpenEpoll() {
  TFile epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.IsOpen()) throw PosixError("epoll_create1", errno);
  return epoll;
}

bool AddToEpoll(int epoll, int fd, uint32_t events, uint64_t key) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

TFile OpenEpollWokenBy(int wakeup, uint64_t key) {
  TFile epoll = OpenEpoll();
  if (!AddToEpoll(epoll.Fd(), wakeup, EPOLLIN, key)) throw PosixError("epoll_ctl", errno);
  return epoll;
}

void SignalEventFd(int fd) {
  const uint64_t one = 1;
  // Only fails when the counter is full, which still reads as signalled.
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void DrainEventFd(int fd) {
  uint64_t count;
  [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
}

bool InputWaiting(int fd) {
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

int MillisecondsUntil(TClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool WaitReadable(int fd, TClock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, MillisecondsUntil(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the read report the error
  }
}

ssize_t ReadSome(int fd, char* buffer, size_t size, TClock::time_point deadline, TReadStart start) {
  if (start == TReadStart::Block) {
    const ssize_t got = ::recv(fd, buffer, size, 0);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;  // EAGAIN: the timeout passed
    start = TReadStart::Read;       // interrupted: go on towards Deadline
  }
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitReadable(fd, deadline)) return -1;
  }
}

void SetSocketTimeout(int fd, int option, std::chrono::milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
  timeval value{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
    throw PosixError("setsockopt", errno);
  }
}

TSocketSink::~TSocketSink() {
  try {
    Flush();
  } catch (...) {
    // The connection ends anyway.
  }
}

void TSocketSink::WriteFile(const TFile& file, uint64_t start, uint64_t size) {
  if (size <= kCopiedFileBytes) return SendSmallFile(file, start, size);
  // The head goes out ahead in a segment of its own: sharing one with the
  // file's first bytes would shift all the file's pages out of alignment in
  // the segments, and receiving them would cost the client clearly more.
  if (!held_.empty()) SendWithHeld({}, 0);
  endedWithLargeFile_ = true;
  off_t offset = static_cast<off_t>(start);
  const uint64_t end = start + size;
  while (static_cast<uint64_t>(offset) < end) {
    const uint64_t left = end - static_cast<uint64_t>(offset);
    const ssize_t sent = ::sendfile(fd_, file.Fd(), &offset, std::min<uint64_t>(left, 1 << 30));
    if (sent < 0) {
      if (errno == EINTR) continue;
      ThrowSendError("sendfile", errno);
    }
    if (sent == 0) ThrowFileShrank("sendfile");
  }
}

void TSocketSink::SendSmallFile(const TFile& file, uint64_t offset, uint64_t size) {
  const std::string bytes = ReadSmallFile(file, offset, size);
  SendWithHeld(bytes, moreFlag_);
  if (bytes.size() < size) ThrowFileShrank("read");
}

void TSocketSink::SendWithHeld(std::string_view bytes, int flags) {
  // Taken out before the first send: when a send fails part-way, a later
  // Flush must not send the head again behind part of the body, nor wait a
  // second send timeout on a client that stopped reading.
  const std::string heldBytes = std::move(held_);
  held_.clear();
  std::string_view held = heldBytes;
  while (!held.empty() || !bytes.empty()) {
    iovec parts[2] = {{const_cast<char*>(held.data()), held.size()},
                      {const_cast<char*>(bytes.data()), bytes.size()}};
    msghdr message{};
    message.msg_iov = held.empty() ? parts + 1 : parts;
    message.msg_iovlen = held.empty() ? 1 : 2;
    const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL | flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      ThrowSendError("send", errno);
    }
    const size_t fromHeld = std::min(held.size(), static_cast<size_t>(sent));
    held.remove_prefix(fromHeld);
    bytes.remove_prefix(static_cast<size_t>(sent) - fromHeld);
  }
}

std::string TSocketSink::ReadSmallFile(const TFile& file, uint64_t offset, uint64_t size) {
  std::string bytes(size, '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::pread(file.Fd(), bytes.data() + filled, bytes.size() - filled,
                                static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw PosixError("read", errno);
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace tesk::http_internal
