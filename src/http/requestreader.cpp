// Reading one request of a connection (see requestreader.h).
#include "http/requestreader.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/beast/http/error.hpp>

namespace tesk::http_internal {

namespace {

constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

TReadOutcome OutcomeOfParseError(const boost::system::error_code& Error) {
  if (Error == http::error::header_limit) return TReadOutcome::HeadersTooLarge;
  if (Error == http::error::body_limit) return TReadOutcome::BodyTooLarge;
  return TReadOutcome::BadRequest;
}

}  // namespace

int ErrorStatus(TReadOutcome Outcome) {
  switch (Outcome) {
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
  return 0;
}

bool EqualsIgnoreCase(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::tolower(static_cast<unsigned char>(X)) ==
                  std::tolower(static_cast<unsigned char>(Y));
         });
}

std::string_view AsStdView(boost::beast::string_view Text) { return {Text.data(), Text.size()}; }

void TRequestReader::StartParser() {
  FParser.emplace();
  FParser->header_limit(kHeaderLimit);
  FParser->body_limit(FMaxBodyBytes);
  FParser->eager(true);
}

void TRequestReader::Next() {
  StartParser();
  FReceivedAny = !FBuffer.empty();
  FContinueSent = false;
}

TReadOutcome TRequestReader::Read(TSocketSink& Sink, bool Later,
                                  std::chrono::milliseconds IdleTime) {
  TReadStart start = TReadStart::Block;
  if (Later) {
    // The time between requests is the idle time; the read timeout counts
    // from the first byte of the request.
    if (FBuffer.empty() && !WaitReadable(FFd, TClock::now() + IdleTime)) {
      return TReadOutcome::Closed;
    }
    start = TReadStart::Read;
  }
  // The head must arrive within one timeout; the body may take longer as
  // long as no single wait for bytes exceeds it.
  const TClock::time_point head_deadline = TClock::now() + FTimeout;
  for (;;) {
    TReadOutcome outcome;
    if (!ParseBuffered(outcome)) return outcome;
    if (FParser->is_header_done()) SendContinueOnce(Sink);
    const TClock::time_point deadline =
        FParser->is_header_done() ? TClock::now() + FTimeout : head_deadline;
    char chunk[kRequestChunkBytes];
    const ssize_t got = ReadSome(FFd, chunk, sizeof chunk, deadline, start);
    start = TReadStart::Read;
    if (got < 0) return TReadOutcome::TimedOut;
    if (got == 0) {
      if (!FReceivedAny) return TReadOutcome::Closed;
      boost::system::error_code error;
      FParser->put_eof(error);
      return (!error && FParser->is_done()) ? TReadOutcome::Complete : TReadOutcome::BadRequest;
    }
    FReceivedAny = true;
    FBuffer.append(chunk, static_cast<size_t>(got));
  }
}

bool TRequestReader::ParseBuffered(TReadOutcome& Outcome) {
  while (!FParser->is_done() && !FBuffer.empty()) {
    boost::system::error_code error;
    const size_t used = FParser->put(boost::asio::buffer(FBuffer), error);
    FBuffer.erase(0, used);
    if (error == http::error::need_more) return true;
    if (error) {
      Outcome = OutcomeOfParseError(error);
      return false;
    }
    if (used == 0) return true;
  }
  if (!FParser->is_done()) return true;
  Outcome = TReadOutcome::Complete;
  return false;
}

void TRequestReader::SendContinueOnce(TSocketSink& Sink) {
  if (FContinueSent) return;
  FContinueSent = true;
  const auto& message = FParser->get();
  const auto expect = message.find(http::field::expect);
  if (expect != message.end() && EqualsIgnoreCase(AsStdView(expect->value()), "100-continue")) {
    Sink.WriteNow(kContinueAnswer);
  }
}

THTTPRequest BuildRequest(http::request<http::string_body>& Message,
                          const std::string& RemoteAddress) {
  THTTPRequest request;
  request.Method = std::string(AsStdView(Message.method_string()));
  request.URL = std::string(AsStdView(Message.target()));
  request.RemoteAddress = RemoteAddress;
  for (const auto& field : Message) {
    request.Headers.Add(std::string(AsStdView(field.name_string())),
                        std::string(AsStdView(field.value())));
  }
  request.Body = std::move(Message.body());
  request.ParseFields();
  return request;
}

void SendErrorAnswer(TResponseSink& Sink, int Code, bool Kept) {
  THTTPResponse response(&Sink);
  if (Kept) response.SetConnectionUse(TConnectionUse::LastOnOpen);
  response.Code = Code;
  response.CodeText = ReasonPhrase(Code);
  response.SetContent(ReasonPhrase(Code));
  response.Send();
}

}  // namespace tesk::http_internal
