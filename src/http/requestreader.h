// Reading one request of a connection: TRequestReader feeds the bytes of a
// connection into Boost.Beast's parser, one request after the other, and
// tells how reading ended (TReadOutcome); BuildRequest turns a parsed
// request into the THTTPRequest the handler sees, and SendErrorAnswer
// answers one that never reaches the handler.
//
// Internal to the HTTP server: the server core (httpserver.cpp) makes one
// reader per connection it serves.
// Ownership: a reader owns its parser and the bytes read ahead; the
// connection's descriptor stays the caller's.
// Thread safety: a reader belongs to the one thread that serves its
// connection; the functions keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Beast's parser trips a false -Wmaybe-uninitialized (boost::optional inside
// its content-length handling) once inlined into a file that uses it. Only
// GCC knows the warning; clang would warn about the unknown option instead.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "http/httpmessage.h"
#include "http/socketio.h"

namespace tesk::http_internal {

namespace http = boost::beast::http;
using TRequestParser = http::request_parser<http::string_body>;

enum class TReadOutcome {
  Complete,         // a whole request was parsed
  Closed,           // the client closed before sending anything
  TimedOut,         // the client stalled
  BadRequest,       // malformed, or cut off by the client
  HeadersTooLarge,  // the head is over kHeaderLimit
  BodyTooLarge,     // the body is over the body limit
};

// The status of the error answer for an outcome; 0 for those without one.
int ErrorStatus(TReadOutcome outcome);

// Beast's view of text as a std::string_view of the same bytes.
std::string_view AsStdView(boost::beast::string_view text);

// Feeds the bytes of one connection into Beast's parser, one request after
// the other. The parser takes in the whole body of a request before it is
// complete, so nothing of a request is left unread when the next one is
// parsed. Bytes after the end of the last request are left unread or
// ignored.
class TRequestReader {
 public:
  TRequestReader(int fd, std::chrono::milliseconds timeout, uint64_t maxBodyBytes)
      : fd_(fd), timeout_(timeout), maxBodyBytes_(maxBodyBytes) {
    StartParser();
  }

  // Reads until the request is complete or the outcome is known. sink gets
  // the interim "100 Continue" answer when the client waits for it. The
  // request is expected at once: the caller calls this when the client has
  // sent something (or closed), or for a request already begun in the bytes
  // read past the one before, so the first receive does not wait (waiting
  // for a client's next request is the caller's).
  TReadOutcome Read(TSocketSink& sink);

  // The parsed request. REQUIRES: Read returned Complete.
  http::request<http::string_body>& Message() { return parser_->get(); }

  // Whether the client asked for the connection to stay open after the
  // request (HTTP/1.1 without "Connection: close", HTTP/1.0 with
  // "Connection: keep-alive"). REQUIRES: Read returned Complete.
  bool ClientKeepsOpen() { return parser_->get().keep_alive(); }

  // Makes ready for the next request on the connection; bytes read past the
  // one before are its beginning.
  void Next();

  // Whether bytes after the end of the request were read (a second request
  // sent without waiting for the first answer).
  bool ReadPastTheRequest() const { return !buffer_.empty(); }

 private:
  void StartParser();
  // Offers the buffered bytes to the parser; true when it needs more input.
  bool ParseBuffered(TReadOutcome& outcome);
  void SendContinueOnce(TSocketSink& sink);

  int fd_;
  std::chrono::milliseconds timeout_;
  uint64_t maxBodyBytes_;
  std::optional<TRequestParser> parser_;
  std::string buffer_;  // received, not yet taken by the parser
  bool receivedAny_ = false;
  bool continueSent_ = false;
};

// The request the handler sees: message (whose body is moved out) with its
// fields parsed, from a client at remoteAddress.
THTTPRequest BuildRequest(http::request<http::string_body>& message,
                          const std::string& remoteAddress);

// The minimal answer for a request that never reaches the handler; on a kept
// connection it says that the connection ends.
void SendErrorAnswer(TResponseSink& sink, int code, bool kept);

}  // namespace tesk::http_internal
