// Socket I/O of the HTTP server's connections (see socketio.h).
#include "http/socketio.h"

#include <poll.h>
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
[[noreturn]] void ThrowSendError(const char* Context, int Error) {
  throw PosixError(Context, Error == EAGAIN ? ETIMEDOUT : Error);
}

// A file ended before the size announced for it: it shrank after its size
// was taken.
[[noreturn]] void ThrowFileShrank(const char* Context) {
  throw std::runtime_error(std::string(Context) + ": file shorter than its announced size");
}

}  // namespace

void SignalEventFd(int Fd) {
  const uint64_t one = 1;
  // Only fails when the counter is full, which still reads as signalled.
  [[maybe_unused]] const ssize_t written = ::write(Fd, &one, sizeof one);
}

void DrainEventFd(int Fd) {
  uint64_t count;
  [[maybe_unused]] const ssize_t got = ::read(Fd, &count, sizeof count);
}

bool InputWaiting(int Fd) {
  char byte;
  const ssize_t got = ::recv(Fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

int MillisecondsUntil(TClock::time_point Deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool WaitReadable(int Fd, TClock::time_point Deadline) {
  for (;;) {
    pollfd entry{Fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, MillisecondsUntil(Deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the read report the error
  }
}

ssize_t ReadSome(int Fd, char* Buffer, size_t Size, TClock::time_point Deadline, TReadStart Start) {
  if (Start == TReadStart::Block) {
    const ssize_t got = ::recv(Fd, Buffer, Size, 0);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;  // EAGAIN: the timeout passed
    Start = TReadStart::Read;       // interrupted: go on towards Deadline
  }
  for (;;) {
    const ssize_t got = ::recv(Fd, Buffer, Size, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitReadable(Fd, Deadline)) return -1;
  }
}

void SetSocketTimeout(int Fd, int Option, std::chrono::milliseconds Timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Timeout);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Timeout - seconds);
  timeval value{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
  if (::setsockopt(Fd, SOL_SOCKET, Option, &value, sizeof value) != 0) {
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

void TSocketSink::WriteFile(const TFile& File, uint64_t Size) {
  if (Size <= kCopiedFileBytes) return SendSmallFile(File, Size);
  // The head goes out ahead in a segment of its own: sharing one with the
  // file's first bytes would shift all the file's pages out of alignment in
  // the segments, and receiving them would cost the client clearly more.
  if (!FHeld.empty()) SendWithHeld({}, 0);
  off_t offset = 0;
  while (static_cast<uint64_t>(offset) < Size) {
    const uint64_t left = Size - static_cast<uint64_t>(offset);
    const ssize_t sent = ::sendfile(FFd, File.Fd(), &offset, std::min<uint64_t>(left, 1 << 30));
    if (sent < 0) {
      if (errno == EINTR) continue;
      ThrowSendError("sendfile", errno);
    }
    if (sent == 0) ThrowFileShrank("sendfile");
  }
}

void TSocketSink::SendSmallFile(const TFile& File, uint64_t Size) {
  const std::string bytes = ReadSmallFile(File, Size);
  SendWithHeld(bytes, FMoreFlag);
  if (bytes.size() < Size) ThrowFileShrank("read");
}

void TSocketSink::SendWithHeld(std::string_view Bytes, int Flags) {
  std::string_view held = FHeld;
  while (!held.empty() || !Bytes.empty()) {
    iovec parts[2] = {{const_cast<char*>(held.data()), held.size()},
                      {const_cast<char*>(Bytes.data()), Bytes.size()}};
    msghdr message{};
    message.msg_iov = held.empty() ? parts + 1 : parts;
    message.msg_iovlen = held.empty() ? 1 : 2;
    const ssize_t sent = ::sendmsg(FFd, &message, MSG_NOSIGNAL | Flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      ThrowSendError("send", errno);
    }
    const size_t from_held = std::min(held.size(), static_cast<size_t>(sent));
    held.remove_prefix(from_held);
    Bytes.remove_prefix(static_cast<size_t>(sent) - from_held);
  }
  FHeld.clear();
}

std::string TSocketSink::ReadSmallFile(const TFile& File, uint64_t Size) {
  std::string bytes(Size, '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::pread(File.Fd(), bytes.data() + filled, bytes.size() - filled,
                                static_cast<off_t>(filled));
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
