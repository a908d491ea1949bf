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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/httpserver.h"
#include "http/socketio.h"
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

}  // namespace http_internal

// Ends the answered connections whose client may still be sending: reads and
// drops what each client sends until it closes, for at most kLingerTime and
// kLingerBytes, then closes the socket. One thread watches all of a server's
// lingering connections with epoll, so that the connection's own thread is
// free as soon as the answer is out, and the waits cost no thread switches
// per connection. At most DescriptorShare() connections linger.
//
// Ownership: the server and the thread share the object; the thread ends
// after Close once no connection lingers any more.
// Thread safety: Add and Close may be called from any thread; the watched
// connections belong to the thread.
class THTTPServer::TLingerer {
 public:
  // Starts the thread. Throws std::system_error when it cannot.
  static std::shared_ptr<TLingerer> Start();

  TLingerer(TFile epoll, TFile wakeup) : epoll_(std::move(epoll)), wakeup_(std::move(wakeup)) {}

  // Takes over socket, whose output is shut down already, and returns true;
  // returns false and leaves socket alone when it cannot be watched, or when
  // as many connections linger as the descriptor limit allows.
  bool Add(TFile& socket);
  // The thread ends once no connection lingers.
  void Close();

 private:
  using TClock = http_internal::TClock;

  struct TEntry {
    TFile Socket;
    size_t Dropped = 0;
  };
  // What only the thread touches: the watched sockets by key, and their keys
  // in the order of their deadlines (they all linger equally long).
  struct TWatched {
    std::unordered_map<uint64_t, TEntry> Entries;
    std::deque<std::pair<TClock::time_point, uint64_t>> Deadlines;
  };
  struct TIncoming {
    uint64_t Key;
    TFile Socket;
    TClock::time_point Deadline;
  };
  static constexpr uint64_t kWakeupKey = 0;
  static constexpr int kEventBatch = 64;
  static constexpr std::chrono::milliseconds kLingerBatchPause{1};

  void Run();
  // Moves the added sockets into watched. Returns the epoll timeout for the
  // next wait: the time to the earliest deadline, or -1 when there is none.
  // goingToSleep with nothing watched at all sets sleeping_, so that the
  // next Add wakes the thread, or returns -2 after Close: the thread ends.
  int AdoptIncoming(TWatched& watched, bool goingToSleep);
  void DropInput(TWatched& watched, uint64_t key, std::vector<char>& buffer);
  void CloseExpired(TWatched& watched);
  // Closes the socket of key, if it is still watched.
  void Forget(TWatched& watched, uint64_t key);
  // Takes a place among the lingering connections; false when none is free.
  bool Reserve();
  void Wake();

  const TFile epoll_;
  const TFile wakeup_;  // an eventfd in epoll_ under kWakeupKey
  // Connections added and not yet closed again.
  std::atomic<size_t> lingering_{0};
  std::mutex mutex_;
  std::vector<TIncoming> incoming_;    // GUARDED_BY(mutex_)
  uint64_t nextKey_ = kWakeupKey + 1;  // GUARDED_BY(mutex_)
  bool sleeping_ = false;              // GUARDED_BY(mutex_): waits without timeout
  bool closed_ = false;                // GUARDED_BY(mutex_)
};

}  // namespace tesk
