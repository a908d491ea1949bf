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
int ErrorStatus(TReadOutcome Outcome);

// Whether A and B are equal but for the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view A, std::string_view B);

// Beast's view of Text as a std::string_view of the same bytes.
std::string_view AsStdView(boost::beast::string_view Text);

// Feeds the bytes of one connection into Beast's parser, one request after
// the other. The parser takes in the whole body of a request before it is
// complete, so nothing of a request is left unread when the next one is
// parsed. Bytes after the end of the last request are left unread or
// ignored.
class TRequestReader {
 public:
  TRequestReader(int Fd, std::chrono::milliseconds Timeout, uint64_t MaxBodyBytes)
      : FFd(Fd), FTimeout(Timeout), FMaxBodyBytes(MaxBodyBytes) {
    StartParser();
  }

  // Reads until the request is complete or the outcome is known. Sink gets
  // the interim "100 Continue" answer when the client waits for it. The first
  // request of a connection is expected at once; a later one (Later) must
  // begin within IdleTime, or the outcome is Closed.
  TReadOutcome Read(TSocketSink& Sink, bool Later = false, std::chrono::milliseconds IdleTime = {});

  // The parsed request. REQUIRES: Read returned Complete.
  http::request<http::string_body>& Message() { return FParser->get(); }

  // Whether the client asked for the connection to stay open after the
  // request (HTTP/1.1 without "Connection: close", HTTP/1.0 with
  // "Connection: keep-alive"). REQUIRES: Read returned Complete.
  bool ClientKeepsOpen() { return FParser->get().keep_alive(); }

  // Makes ready for the next request on the connection; bytes read past the
  // one before are its beginning.
  void Next();

  // Whether bytes after the end of the request were read (a second request
  // sent without waiting for the first answer).
  bool ReadPastTheRequest() const { return !FBuffer.empty(); }

 private:
  void StartParser();
  // Offers the buffered bytes to the parser; true when it needs more input.
  bool ParseBuffered(TReadOutcome& Outcome);
  void SendContinueOnce(TSocketSink& Sink);

  int FFd;
  std::chrono::milliseconds FTimeout;
  uint64_t FMaxBodyBytes;
  std::optional<TRequestParser> FParser;
  std::string FBuffer;  // received, not yet taken by the parser
  bool FReceivedAny = false;
  bool FContinueSent = false;
};

// The request the handler sees: Message (whose body is moved out) with its
// fields parsed, from a client at RemoteAddress.
THTTPRequest BuildRequest(http::request<http::string_body>& Message,
                          const std::string& RemoteAddress);

// The minimal answer for a request that never reaches the handler; on a kept
// connection it says that the connection ends.
void SendErrorAnswer(TResponseSink& Sink, int Code, bool Kept);

}  // namespace tesk::http_internal
