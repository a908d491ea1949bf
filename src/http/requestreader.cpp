// Reading one request of a connection (see requestreader.h).
#include "http/requestreader.h"
#include "util/textutil.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/beast/http/error.hpp>

namespace tesk::http_internal {

namespace {

// 64 KiB; a longer head makes the parser fail with header_limit, which gives HeadersTooLarge and
// then 431.
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// Every parse error other than the two limits, malformed syntax included, gives BadRequest.
TReadOutcome OutcomeOfParseError(const boost::system::error_code& error) {
  if (error == http::error::header_limit) return TReadOutcome::HeadersTooLarge;
  if (error == http::error::body_limit) return TReadOutcome::BodyTooLarge;
  return TReadOutcome::BadRequest;
}

}  // namespace

int ErrorStatus(TReadOutcome outcome) {
  switch (outcome) {
    case TReadOutcome::BadRequest:
      return 400;
    case TReadOutcome::HeadersTooLarge:
      return 431;
    case TReadOutcome::BodyTooLarge:
      return 413;
    case TReadOutcome::Complete:
    case TReadOutcome::Closed:
    case TReadOutcome::TimedOut:
      break;
  }
  // Every enumerator is listed with no default, so the compiler can warn when one is added; an
  // out-of-range value also gives 0.
  return 0;
}

std::string_view AsStdView(boost::beast::string_view text) { return {text.data(), text.size()}; }

void TRequestReader::StartParser() {
  // A Beast parser handles a single message, so each request gets a fresh one, and the limits must
  // be set on it again. Eager mode makes put() go on into the body instead of stopping once the
  // head is done.
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(maxBodyBytes_);
  parser_->eager(true);
}

void TRequestReader::Next() {
  StartParser();
  // Leftover bytes of a pipelined request already count as received, so an end of stream now gives
  // BadRequest rather than Closed.
  receivedAny_ = !buffer_.empty();
  continueSent_ = false;
}

TReadOutcome TRequestReader::Read(TSocketSink& sink) {
  TReadStart start = TReadStart::Block;
  // The head must arrive within one timeout; the body may take longer as
  // long as no single wait for bytes exceeds it.
  const TClock::time_point headDeadline = TClock::now() + timeout_;
  for (;;) {
    TReadOutcome outcome;
    // Buffered bytes are parsed before any receive, so a request already read past the one before
    // completes without touching the socket.
    if (!ParseBuffered(outcome)) return outcome;
    if (parser_->is_header_done()) SendContinueOnce(sink);
    const TClock::time_point deadline =
        parser_->is_header_done() ? TClock::now() + timeout_ : headDeadline;
    char chunk[kRequestChunkBytes];
    const ssize_t got = ReadSome(fd_, chunk, sizeof chunk, deadline, start);
    start = TReadStart::Read;
    if (got < 0) return TReadOutcome::TimedOut;
    if (got == 0) {
      // End of stream before any byte of this request is a quiet close. Otherwise put_eof lets the
      // parser finish a message whose end is the close; a truncated one is BadRequest.
      if (!receivedAny_) return TReadOutcome::Closed;
      boost::system::error_code error;
      parser_->put_eof(error);
      return (!error && parser_->is_done()) ? TReadOutcome::Complete : TReadOutcome::BadRequest;
    }
    receivedAny_ = true;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

bool TRequestReader::ParseBuffered(TReadOutcome& outcome) {
  while (!parser_->is_done() && !buffer_.empty()) {
    boost::system::error_code error;
    // put() may take only part of the buffer (the head first, then the body), so the loop repeats;
    // consumed bytes are erased at once.
    const size_t used = parser_->put(boost::asio::buffer(buffer_), error);
    buffer_.erase(0, used);
    if (error == http::error::need_more) return true;
    if (error) {
      outcome = OutcomeOfParseError(error);
      return false;
    }
    // No error and nothing consumed means the parser waits for more input; returning avoids
    // spinning.
    if (used == 0) return true;
  }
  if (!parser_->is_done()) return true;
  outcome = TReadOutcome::Complete;
  return false;
}

void TRequestReader::SendContinueOnce(TSocketSink& sink) {
  // Sent once per request; Next resets the flag. Only an Expect value equal to "100-continue",
  // ignoring case, gets the interim answer.
  if (continueSent_) return;
  continueSent_ = true;
  const auto& message = parser_->get();
  const auto expect = message.find(http::field::expect);
  if (expect != message.end() && EqualsNoCase(AsStdView(expect->value()), "100-continue")) {
    sink.WriteNow(kContinueAnswer);
  }
}

THTTPRequest BuildRequest(http::request<http::string_body>& message,
                          const std::string& remoteAddress) {
  THTTPRequest request;
  request.Method = std::string(AsStdView(message.method_string()));
  request.URL = std::string(AsStdView(message.target()));
  request.RemoteAddress = remoteAddress;
  // Repeated fields are added one by one, in the order received.
  request.Headers.Reserve(static_cast<size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    request.Headers.Add(std::string(AsStdView(field.name_string())),
                        std::string(AsStdView(field.value())));
  }
  // The body is moved out, so Message() no longer holds it afterwards.
  request.Body = std::move(message.body());
  request.ParseFields();
  return request;
}

void SendErrorAnswer(TResponseSink& sink, int code, bool kept) {
  // Unlike the 503 answer, no common headers are set, and exceptions from Send reach the caller.
  THTTPResponse response(&sink);
  if (kept) response.SetConnectionUse(TConnectionUse::LastOnOpen);
  response.Code = code;
  response.CodeText = ReasonPhrase(code);
  response.SetContent(ReasonPhrase(code));
  response.Send();
}

}  // namespace tesk::http_internal
