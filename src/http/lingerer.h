// Ending answered connections: THTTPServer::TLingerer, the watcher that
// lets connections whose client may still be sending linger after their
// answer, and the checks that decide whether a connection needs it.
//
// A client that sent more than its request (or is still sending the rest of
// a request answered early) would get a reset when the socket is closed with
// input unread or still coming, and a reset can destroy the answer in
// flight. Such a connection lingers after its answer: its input is read and
// dropped until the client closes, for at most a second and a MiB.
//
// Internal to the HTTP server: the server core starts one lingerer and hands
// it the connections that need it (THTTPServer::ServeAndFinish).
// Ownership and thread safety: see each declaration below.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "http/httpserver.h"
#include "http/watcher.h"
#include "util/fileio.h"

namespace tesk {

namespace http_internal {

// Descriptors held beyond the connections in progress are bounded by a share
// of the descriptor limit: an eighth of the limit as it is now (SIZE_MAX
// without one). So many connections may linger at most (beyond, they are
// closed at once), and no more threads wait for work.
size_t DescriptorShare();

// What a client's side of the connection shows once its answer is out.
enum class TClientInput {
  Ended,    // it closed (or the connection failed): nothing more can come
  Quiet,    // nothing waits to be read
  Sending,  // it sent more, which was read and dropped; more may follow
};

// Reads and drops the input that waits on fd, without waiting for more;
// returns what the client's side shows.
TClientInput DropWaitingInput(int fd);

// A connection that lingers, and what its client sent since its answer.
struct TLingering {
  TFile Socket;
  size_t Dropped = 0;
};

}  // namespace http_internal

// Ends the answered connections whose client may still be sending: reads and
// drops what each client sends until it closes, for at most kLingerTime and
// kLingerBytes, then closes the socket. The connections linger on a watcher
// thread (watcher.h), so that the connection's own thread is free as soon as
// the answer is out. At most DescriptorShare() connections linger.
//
// Ownership: the server and the watcher thread share the object; the thread
// ends after Close once no connection lingers any more.
// Thread safety: Add and Close may be called from any thread.
class THTTPServer::TLingerer : public http_internal::TConnectionWatcher<http_internal::TLingering> {
 public:
  // Starts the thread. Throws std::system_error when it cannot.
  static std::shared_ptr<TLingerer> Start() { return StartNew<TLingerer>(); }

  TLingerer() : TConnectionWatcher(kLingerBatchPause) {}

  // Takes over socket, whose output is shut down already. Closes it at once
  // when it cannot be watched, when the lingerer is closed, or when as many
  // connections linger as the descriptor limit allows.
  void Add(TFile socket);
  // The thread ends once no connection lingers.
  void Close();

 private:
  // Under load, a short rest lets the watcher's next wait collect many events
  // at once instead of waking the thread for each connection.
  static constexpr std::chrono::milliseconds kLingerBatchPause{1};

  // Drops what the client sent; false once it closed or sent too much.
  bool Readable(http_internal::TLingering& lingering) override;
};

}  // namespace tesk
