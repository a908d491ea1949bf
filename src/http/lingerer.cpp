// Ending answered connections (see lingerer.h).
#include "http/lingerer.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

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
using http_internal::TClock;
using http_internal::TLingering;
using http_internal::TWatchEnd;

void THTTPServer::TLingerer::Add(TFile socket) {
  TLingering lingering{std::move(socket)};
  // When it cannot linger, the socket closes with lingering.
  Watch(lingering, TClock::now() + kLingerTime, DescriptorShare());
}

void THTTPServer::TLingerer::Close() { EndWatching(TWatchEnd::AfterWatched); }

bool THTTPServer::TLingerer::Readable(TLingering& lingering) {
  char buffer[kReadChunkBytes];
  // One read per event: the socket is level-triggered, so more input is
  // reported again.
  const ssize_t got = ::recv(lingering.Socket.Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (got > 0) {
    lingering.Dropped += static_cast<size_t>(got);
    return lingering.Dropped < kLingerBytes;
  }
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace tesk
