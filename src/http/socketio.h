// Socket I/O of the HTTP server's connections: reads bounded by a deadline,
// epoll sets and the eventfd signals that wake the server's watcher threads,
// and TSocketSink, a connection as the destination of its answers.
//
// Internal to the HTTP server (httpserver.cpp and the pieces beside it: the
// request reader, the connection watcher, the listener); nothing outside
// src/http includes it.
// Ownership: nothing here owns a descriptor; the caller keeps every
// descriptor it passes open while the call (or the TSocketSink) uses it.
// Thread safety: the functions keep no state of their own; a TSocketSink
// belongs to the one thread that serves its connection.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/httpmessage.h"
#include "util/fileio.h"

namespace tesk::http_internal {

using TClock = std::chrono::steady_clock;

// What one read of a request takes in; on the stack of the connection's thread.
constexpr size_t kRequestChunkBytes = 8 * 1024;

// A new non-blocking, close-on-exec eventfd. Throws std::system_error.
TFile OpenEventFd();
// A new close-on-exec epoll set. Throws std::system_error.
TFile OpenEpoll();
// Adds fd to the epoll set epoll for events, reported under key; false (with
// errno set) when it cannot.
bool AddToEpoll(int epoll, int fd, uint32_t events, uint64_t key);
// A new epoll set that watches the eventfd wakeup for input under key, so
// that signalling wakeup ends the set's current wait. Throws std::system_error.
TFile OpenEpollWokenBy(int wakeup, uint64_t key);

// Counts one up on the eventfd fd, which makes it readable.
void SignalEventFd(int fd);
// Resets the eventfd fd to zero (not readable).
void DrainEventFd(int fd);

// Whether reading fd would not block: bytes wait, the client closed, or the
// connection failed.
bool InputWaiting(int fd);

// The milliseconds left until deadline, 0 once it has passed (a poll or
// epoll timeout).
int MillisecondsUntil(TClock::time_point deadline);

// Whether fd became readable (data, end of stream or an error) before deadline.
bool WaitReadable(int fd, TClock::time_point deadline);

// How a read starts.
enum class TReadStart {
  Read,   // tries the socket first: the bytes have probably arrived
  Block,  // one blocking read, bounded by the socket's receive timeout,
          // which every connection has as the read timeout (OpenListener):
          // right for its first read, whose deadline is one timeout away
};

// Reads what is there, waiting until deadline. Returns the byte count, 0 at
// the end of the stream, -1 on timeout or error. Apart from the first read
// of a Block start, reads never block, so the socket's receive timeout plays
// no part in them.
ssize_t ReadSome(int fd, char* buffer, size_t size, TClock::time_point deadline, TReadStart start);

// Sets the socket timeout option (SO_SNDTIMEO or SO_RCVTIMEO) of fd. Throws
// std::system_error when it cannot.
void SetSocketTimeout(int fd, int option, std::chrono::milliseconds timeout);

// The connection as the response's destination. Writes never raise SIGPIPE.
//
// On a connection that carries one request, the answer is queued with
// MSG_MORE: the kernel sends full segments at once and holds the last part
// until the connection is shut down for writing, which every connection is
// right after its answer, so that a small answer leaves in one segment
// together with the FIN. On a kept connection no FIN follows, so every
// answer goes out whole at Flush (kept). A small first write (the head) is
// held back until the next one or Flush, so that head and body take one
// system call. Interim answers go out at once (WriteNow).
//
// A file that turns out shorter than the size announced for it (it shrank
// after its size was taken) ends the answer short: what is left of the file
// goes out, nothing in place of the rest, and WriteFile throws, so that the
// connection is closed and the client tells the cut by the missing bytes.
class TSocketSink : public TResponseSink {
 public:
  TSocketSink(int fd, bool kept) : fd_(fd), moreFlag_(kept ? 0 : MSG_MORE) {}
  TSocketSink(const TSocketSink&) = delete;
  TSocketSink& operator=(const TSocketSink&) = delete;
  // Queues what is still held, as when a handler fails after writing: what
  // it wrote goes out as if nothing had been held. Errors are ignored here;
  // call Flush to see them.
  ~TSocketSink();

  void Write(std::string_view bytes) override {
    endedWithLargeFile_ = false;
    if (held_.empty() && bytes.size() <= kHeldBytes) {
      held_.assign(bytes);
      return;
    }
    SendWithHeld(bytes, moreFlag_);
  }

  // A small file is read and queued like the head before it; a larger one
  // goes through sendfile. Throws std::runtime_error, after what the file
  // still has, when it is shorter than size.
  void WriteFile(const TFile& file, uint64_t offset, uint64_t size) override;

  void WriteNow(std::string_view bytes) { SendWithHeld(bytes, 0); }

  // Whether the last write was a file too large to copy, which went out
  // through sendfile: its client is still busy taking it.
  bool EndedWithLargeFile() const { return endedWithLargeFile_; }

  // Queues what is held back. An answer is complete on the wire once this
  // has run and the connection is shut down for writing.
  void Flush() {
    if (!held_.empty()) SendWithHeld({}, moreFlag_);
  }

 private:
  static constexpr size_t kHeldBytes = 4 * 1024;
  static constexpr uint64_t kCopiedFileBytes = 16 * 1024;

  // Sends held_, then bytes, with one sendmsg where the socket takes both.
  void SendWithHeld(std::string_view bytes, int flags);

  // Reads size bytes of file from offset on and queues them behind what is
  // held.
  void SendSmallFile(const TFile& file, uint64_t offset, uint64_t size);
  // size bytes of file from offset on; fewer when the file ends before.
  static std::string ReadSmallFile(const TFile& file, uint64_t offset, uint64_t size);

  int fd_;
  int moreFlag_;      // MSG_MORE, or 0 on a kept connection
  std::string held_;  // written, not yet handed to the socket
  bool endedWithLargeFile_ = false;
};

}  // namespace tesk::http_internal
