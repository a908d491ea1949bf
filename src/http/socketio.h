// Socket I/O of the HTTP server's connections: reads bounded by a deadline,
// the eventfd signals that wake the server's watcher threads, and
// TSocketSink, a connection as the destination of its answers.
//
// Internal to the HTTP server (httpserver.cpp and the pieces beside it: the
// request reader, the parker, the lingerer, the listener); nothing outside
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

// Counts one up on the eventfd Fd, which makes it readable.
void SignalEventFd(int Fd);
// Resets the eventfd Fd to zero (not readable).
void DrainEventFd(int Fd);

// Whether reading Fd would not block: bytes wait, the client closed, or the
// connection failed.
bool InputWaiting(int Fd);

// The milliseconds left until Deadline, 0 once it has passed (a poll or
// epoll timeout).
int MillisecondsUntil(TClock::time_point Deadline);

// Whether Fd became readable (data, end of stream or an error) before Deadline.
bool WaitReadable(int Fd, TClock::time_point Deadline);

// How a read starts.
enum class TReadStart {
  Read,   // tries the socket first: the bytes have probably arrived
  Block,  // one blocking read, bounded by the socket's receive timeout,
          // which every connection has as the read timeout (OpenListener):
          // right for its first read, whose deadline is one timeout away
};

// Reads what is there, waiting until Deadline. Returns the byte count, 0 at
// the end of the stream, -1 on timeout or error. Apart from the first read
// of a Block start, reads never block, so the socket's receive timeout plays
// no part in them.
ssize_t ReadSome(int Fd, char* Buffer, size_t Size, TClock::time_point Deadline, TReadStart Start);

// Sets the socket timeout Option (SO_SNDTIMEO or SO_RCVTIMEO) of Fd. Throws
// std::system_error when it cannot.
void SetSocketTimeout(int Fd, int Option, std::chrono::milliseconds Timeout);

// The connection as the response's destination. Writes never raise SIGPIPE.
//
// On a connection that carries one request, the answer is queued with
// MSG_MORE: the kernel sends full segments at once and holds the last part
// until the connection is shut down for writing, which every connection is
// right after its answer, so that a small answer leaves in one segment
// together with the FIN. On a kept connection no FIN follows, so every
// answer goes out whole at Flush (Kept). A small first write (the head) is
// held back until the next one or Flush, so that head and body take one
// system call. Interim answers go out at once (WriteNow).
//
// A file that turns out shorter than the size announced for it (it shrank
// after its size was taken) ends the answer short: what is left of the file
// goes out, nothing in place of the rest, and WriteFile throws, so that the
// connection is closed and the client tells the cut by the missing bytes.
class TSocketSink : public TResponseSink {
 public:
  TSocketSink(int Fd, bool Kept) : FFd(Fd), FMoreFlag(Kept ? 0 : MSG_MORE) {}
  TSocketSink(const TSocketSink&) = delete;
  TSocketSink& operator=(const TSocketSink&) = delete;
  // Queues what is still held, as when a handler fails after writing: what
  // it wrote goes out as if nothing had been held. Errors are ignored here;
  // call Flush to see them.
  ~TSocketSink();

  void Write(std::string_view Bytes) override {
    if (FHeld.empty() && Bytes.size() <= kHeldBytes) {
      FHeld.assign(Bytes);
      return;
    }
    SendWithHeld(Bytes, FMoreFlag);
  }

  // A small file is read and queued like the head before it; a larger one
  // goes through sendfile. Throws std::runtime_error, after what the file
  // still has, when it is shorter than Size.
  void WriteFile(const TFile& File, uint64_t Size) override;

  void WriteNow(std::string_view Bytes) { SendWithHeld(Bytes, 0); }

  // Queues what is held back. An answer is complete on the wire once this
  // has run and the connection is shut down for writing.
  void Flush() {
    if (!FHeld.empty()) SendWithHeld({}, FMoreFlag);
  }

 private:
  static constexpr size_t kHeldBytes = 4 * 1024;
  static constexpr uint64_t kCopiedFileBytes = 16 * 1024;

  // Sends FHeld, then Bytes, with one sendmsg where the socket takes both.
  void SendWithHeld(std::string_view Bytes, int Flags);

  // Reads the small file of Size bytes and queues it behind what is held.
  void SendSmallFile(const TFile& File, uint64_t Size);
  // The first Size bytes of File; fewer when the file ends before.
  static std::string ReadSmallFile(const TFile& File, uint64_t Size);

  int FFd;
  int FMoreFlag;      // MSG_MORE, or 0 on a kept connection
  std::string FHeld;  // written, not yet handed to the socket
};

}  // namespace tesk::http_internal
