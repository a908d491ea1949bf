// THTTPServer: the HTTP/1.1 server facility. It listens on 0.0.0.0:Port and
// serves requests on pooled threads with small stacks, at most MaxThreads of
// them; the threads waiting for work wait in epoll on the listening socket
// and on the connections made ready again, and the one that takes a
// connection serves it. A connection that has sent nothing yet, and a kept
// connection idle between two requests, waits without a thread in one
// watcher (TParker) until its client sends, for at most the read timeout
// (a new one) or kKeepAliveIdle (a kept one); before a kept connection goes
// there, its thread waits a few milliseconds for the next request itself,
// when few threads do so already. Requests are read with
// Boost.Beast's parser and handed to HandleRequest, and the response is sent
// if the handler did not. Off KeepAlive, a connection carries one request;
// on, up to kMaxKeptRequests. Then the connection is closed: at once, unless
// the client has sent more than its requests (or may still be sending the
// rest of one answered early), in which case it lingers in a second watcher,
// read and dropped, until the client closes or a second passes. Never more
// than an eighth of the descriptor limit lingers, and at most 32 threads
// wait for work: beyond, a thread ends after its request. So the
// descriptors held follow the connections in progress, and the threads the
// requests in progress.
//
// Bad input never reaches HandleRequest: a malformed request gets 400, headers
// over 64 KiB get 431, a body over the body limit gets 413, a client that
// stalls is cut after the read timeout (one that sends nothing at all is
// accepted only about a second after it connected, and parked for the read
// timeout from then on).
//
// A request that was read never ends in silence: when serving it fails for
// lack of a resource (descriptors, memory, disk) before anything was sent,
// it is answered "503 Service Unavailable" with the common headers
// (session.h) and an empty body; any other failure is written to the log.
//
// Ownership: the server must be owned by a std::shared_ptr; every connection
// thread holds one while it works, so the object outlives its connections.
// Thread safety: HandleRequest runs on many threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/burstlog.h"
#include "http/httpmessage.h"
#include "util/fileio.h"

namespace tesk {

class THTTPServer : public std::enable_shared_from_this<THTTPServer> {
 public:
  THTTPServer();
  THTTPServer(const THTTPServer&) = delete;
  THTTPServer& operator=(const THTTPServer&) = delete;
  virtual ~THTTPServer();

  void SetPort(uint16_t port) { port_ = port; }
  // How long a connection may stall: the whole request head must arrive
  // within it, and no wait for more body bytes or for the client to take
  // answer bytes may exceed it. Set before Activate.
  void SetReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }
  // Larger request bodies are answered 413. Set before Activate.
  void SetMaxBodyBytes(uint64_t bytes) { maxBodyBytes_ = bytes; }
  // Off (the default), a connection carries one request. On, it carries up
  // to kMaxKeptRequests, answered in order (pipelined ones too), each of
  // which the client must begin within kKeepAliveIdle of the answer before;
  // the answer after which the connection ends says "Connection: close"
  // (see TConnectionUse). Set before Activate.
  void SetKeepAlive(bool keepAlive) { keepAlive_ = keepAlive; }
  // At most this many threads serve requests (at least one); requests that
  // come while all are busy wait in arrival order. Set before Activate.
  void SetMaxThreads(size_t maxThreads) { maxThreads_ = maxThreads; }

  static constexpr int kMaxKeptRequests = 100;
  static constexpr std::chrono::seconds kKeepAliveIdle{5};

  // Binds 0.0.0.0:Port and listens (address reuse on, backlog SOMAXCONN),
  // then accepts and serves connections on pool threads until Deactivate;
  // the listening socket is closed when it returns. Transient accept errors
  // are absorbed. Throws std::system_error when the socket cannot be bound or
  // listened on, no thread can be started, or the listening socket fails.
  // REQUIRES: the server is owned by a std::shared_ptr (std::bad_weak_ptr
  // otherwise). Ignores SIGPIPE for the whole process.
  void Activate();

  // Shuts the listening socket down, so that the running Activate (or, when
  // none runs, the next one) returns soon after. Connections being served
  // are not affected. Callable from any thread.
  void Deactivate();

  // Waits until no connection is being served (the parked and lingering
  // ones aside) or until deadline; returns whether none is. After
  // Deactivate no new connection comes, and a kept one ends after the
  // request it serves, so this tells when the requests in flight are done.
  // Callable from any thread.
  bool WaitUntilIdle(std::chrono::steady_clock::time_point deadline) const;

  // The port actually bound (useful with port 0); 0 before Activate binds.
  uint16_t BoundPort() const { return boundPort_.load(); }

 protected:
  // Called on the connection's thread. May send the response itself; if it
  // has not when this returns, the facility sends it. When it throws, the
  // facility answers 503 if a resource ran out and nothing was sent yet, and
  // otherwise sends nothing further and reports the failure (see below).
  virtual void HandleRequest(THTTPRequest& request, THTTPResponse& response) = 0;

  // Writes an error record to the log (LogType "Error"); throws when it
  // cannot. The facility reports through it, on any thread:
  //   "Start", "Accept failed: <reason>": once per burst of accept failures
  //     for lack of descriptors or memory;
  //   "Request", "Service Unavailable: <error>": once per burst of requests
  //     answered 503;
  //   "Request", "Failed <path>: <error>": each other request that failed
  //     after it was read (the path without its query string, which the
  //     error text never shows either: it may hold a secret).
  // A burst is a series of such failures less than a second apart (see
  // TBurstLog); a burst report that cannot be written is tried again later.
  virtual void WriteErrorLog(const std::string& section, const std::string& message);

 private:
  class TAcceptSource;
  class TLingerer;
  class TParker;
  struct TParked;

  // How a connection ends once its answer is out.
  enum class TClosing {
    AtOnce,              // nothing the client still sends matters (it stalled or left)
    IfMoreInput,         // lingers only when the client has sent more than its request
    Linger,              // lingers: the client may still be sending (more requests, or
                         // the rest of a request answered before it was read whole)
    Park,                // a kept connection waits for its next request
    ParkAfterLargeFile,  // the same, but its client is still taking a large
                         // file answer, so its next request may be slow to come
  };

  // How a thread's wait for the next request of its kept connection ended.
  enum class TStay {
    Input,     // the client sent (or closed): serve it on this thread
    TimedOut,  // nothing came within the stay
    NoRoom,    // enough threads wait so already: not waited at all
  };

  // Serves connection and ends it: the socket is closed here or handed to
  // the lingerer, or to parker to wait for the next request.
  void ServeAndFinish(TParked connection, TParker& parker);
  // Reads the requests of fd (one, or several when kept open) and answers
  // them; served counts the answered ones. Called when the client has sent
  // something; returns Park when a kept connection has answered every
  // request it read, or how else to end the connection. Throws when the
  // client went away.
  TClosing ServeConnection(int fd, const std::string& remoteAddress, int& served);
  // Whether the thread that served a kept connection, ending as closing
  // says, waits a short while for its next request (StayForNextRequest).
  bool WorthStaying(TClosing closing, const TParker& parker) const;
  // Waits a short while on this thread for the next request of fd, when
  // few enough threads do so already.
  TStay StayForNextRequest(int fd);
  // How many threads may wait for the next request at once.
  size_t StayingLimit() const;
  // Runs HandleRequest on the request buildRequest makes, and sends the
  // response if the handler did not; use and whether the client reads
  // chunked bodies go to the response. Returns whether the connection can
  // carry another request.
  bool ServeRequest(TResponseSink& sink, const std::string& url, bool headOnly, TConnectionUse use,
                    bool clientReadsChunks, const std::function<THTTPRequest()>& buildRequest);
  TConnectionUse ConnectionUse(bool last) const;
  // Answers 503 or reports the exception being handled, which ended the
  // request with url; sent tells whether the response was sent (or begun).
  // Returns whether the connection can go on.
  bool AnswerFailedRequest(TResponseSink& sink, bool headOnly, bool sent, const std::string& url);
  // Whether the server is being stopped: kept connections end.
  bool Stopping() const { return stopRequested_.load() || listenFd_.load() < 0; }
  void CloseListener();

  uint16_t port_ = 0;
  std::chrono::milliseconds readTimeout_{30000};
  uint64_t maxBodyBytes_ = 16 * 1024 * 1024;
  bool keepAlive_ = false;
  size_t maxThreads_ = 1024;
  std::atomic<size_t> staying_{0};  // threads inside StayForNextRequest
  std::atomic<int> listenFd_{-1};   // written under listenMutex_
  std::atomic<uint16_t> boundPort_{0};
  // Set by Deactivate (notified); ends the running (or the next) Activate.
  std::atomic<bool> stopRequested_{false};
  // Keeps Deactivate's shutdown and Activate's close of listenFd_ apart, so
  // that Deactivate never touches a descriptor number that was reused.
  std::mutex listenMutex_;
  // Connections a thread is serving now (ServeAndFinish).
  std::atomic<int> serving_{0};
  // Ends the answered connections; started by the first Activate.
  std::shared_ptr<TLingerer> lingerer_;
  // Requests answered 503, one report per burst.
  TBurstLog shortageLog_;
};

}  // namespace tesk
