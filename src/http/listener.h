// Listening and accepting: the listening socket of the HTTP server, the
// text of a peer's address, and the classification of accept() errors
// (which pass, which mean a resource ran out, which end accepting).
//
// Internal to the HTTP server: THTTPServer::Activate opens the listener,
// its accept source (acceptor.h) accepts on it.
// Ownership: OpenListener returns the listening socket to its caller;
// nothing else here holds a descriptor.
// Thread safety: every function may be called from any thread.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "util/fileio.h"

namespace tesk::http_internal {

// Ignores SIGPIPE for the whole process, the first time it is called.
void IgnoreSigPipeOnce();

// Binds 0.0.0.0:port and listens (address reuse on, backlog SOMAXCONN).
// Throws std::system_error when it cannot.
//
// Linux hands the listening socket's SO_SNDTIMEO and SO_RCVTIMEO down to
// every socket accept() returns, which spares two setsockopt calls per
// connection: readTimeout limits every send and the first, blocking read of
// a connection (TReadStart::Block). The listening socket itself is
// non-blocking: pool threads wait for it in epoll (TAcceptSource::Take).
//
// TCP_DEFER_ACCEPT: a connection is handed to accept() once its first bytes
// have arrived, so that the thread taking it finds the request there instead
// of sleeping once more until it comes. A client that sends nothing is
// handed over after about kDeferAcceptSeconds all the same, and then waits
// in the parker for at most the read timeout.
TFile OpenListener(uint16_t port, std::chrono::milliseconds readTimeout);

// The port the socket fd is bound to. Throws std::system_error when it
// cannot be told.
uint16_t LocalPort(int fd);

// address as text ("127.0.0.1").
std::string AddressText(const sockaddr_in& address);

// Errors that say a resource ran out (descriptors, memory, disk) rather than
// that something is wrong: the same work may succeed a moment later. Failed
// accepts and failed requests alike are told apart by it.
bool IsShortageError(int error);

enum class TAcceptFailure {
  Retry,           // the pending connection failed, or a passing network fault
  OutOfResources,  // pause, retry, report once per burst
  Fatal,           // the listening socket is unusable
};

// How accepting goes on after accept() failed with error.
TAcceptFailure ClassifyAcceptError(int error);

}  // namespace tesk::http_internal
