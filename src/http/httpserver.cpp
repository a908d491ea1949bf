#include "http/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

// Beast's parser trips a false -Wmaybe-uninitialized (boost::optional inside
// its content-length handling) once inlined into this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "http/threadpool.h"
#include "util/fileio.h"
#include "util/log.h"

namespace tesk {

namespace {

namespace http = boost::beast::http;
using TClock = std::chrono::steady_clock;
using TRequestParser = http::request_parser<http::string_body>;

constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr size_t kReadChunkBytes = 16 * 1024;
// After the answer the connection's input is read and dropped for a moment, so
// that a client that sent more than one request gets a clean end of stream
// instead of a reset that could destroy the answer in flight.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// ---------------------------------------------------------------------------
// Socket I/O with deadlines.

int MillisecondsUntil(TClock::time_point Deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Whether Fd became readable (data, end of stream or an error) before Deadline.
bool WaitReadable(int Fd, TClock::time_point Deadline) {
  for (;;) {
    pollfd entry{Fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, MillisecondsUntil(Deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the read report the error
  }
}

// Reads what is there, waiting until Deadline. Returns the byte count, 0 at
// the end of the stream, -1 on timeout or error.
ssize_t ReadSome(int Fd, char* Buffer, size_t Size, TClock::time_point Deadline) {
  for (;;) {
    if (!WaitReadable(Fd, Deadline)) return -1;
    const ssize_t got = ::recv(Fd, Buffer, Size, 0);
    if (got >= 0) return got;
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

void SetSendTimeout(int Fd, std::chrono::milliseconds Timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Timeout);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Timeout - seconds);
  timeval value{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
  ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// A send that hit the send timeout reports EAGAIN: the client stopped reading.
[[noreturn]] void ThrowSendError(const char* Context, int Error) {
  throw PosixError(Context, Error == EAGAIN ? ETIMEDOUT : Error);
}

// The connection as the response's destination. Writes never raise SIGPIPE.
class TSocketSink : public TResponseSink {
 public:
  explicit TSocketSink(int Fd) : FFd(Fd) {}

  void Write(std::string_view Bytes) override {
    while (!Bytes.empty()) {
      const ssize_t sent = ::send(FFd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        ThrowSendError("send", errno);
      }
      Bytes.remove_prefix(static_cast<size_t>(sent));
    }
  }

  void WriteFile(const TFile& File, uint64_t Size) override {
    off_t offset = 0;
    while (static_cast<uint64_t>(offset) < Size) {
      const uint64_t left = Size - static_cast<uint64_t>(offset);
      const ssize_t sent = ::sendfile(FFd, File.Fd(), &offset, std::min<uint64_t>(left, 1 << 30));
      if (sent < 0) {
        if (errno == EINTR) continue;
        ThrowSendError("sendfile", errno);
      }
      if (sent == 0) throw std::runtime_error("sendfile: file shorter than its announced size");
    }
  }

 private:
  int FFd;
};

// Ends the connection: no more output, then (with Linger) input is dropped
// until the client closes, for at most kLingerTime and kLingerBytes. The
// descriptor itself is closed by its owner.
void FinishConnection(int Fd, bool Linger) {
  ::shutdown(Fd, SHUT_WR);
  if (!Linger) return;
  const TClock::time_point deadline = TClock::now() + kLingerTime;
  std::vector<char> buffer(kReadChunkBytes);
  size_t dropped = 0;
  while (dropped < kLingerBytes) {
    const ssize_t got = ReadSome(Fd, buffer.data(), buffer.size(), deadline);
    if (got <= 0) return;
    dropped += static_cast<size_t>(got);
  }
}

// ---------------------------------------------------------------------------
// Reading one request.

enum class TReadOutcome {
  Complete,         // a whole request was parsed
  Closed,           // the client closed before sending anything
  TimedOut,         // the client stalled
  BadRequest,       // malformed, or cut off by the client
  HeadersTooLarge,  // the head is over kHeaderLimit
  BodyTooLarge,     // the body is over the body limit
};

// The status of the error answer for an outcome; 0 when nothing is sent.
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

TReadOutcome OutcomeOfParseError(const boost::system::error_code& Error) {
  if (Error == http::error::header_limit) return TReadOutcome::HeadersTooLarge;
  if (Error == http::error::body_limit) return TReadOutcome::BodyTooLarge;
  return TReadOutcome::BadRequest;
}

bool EqualsIgnoreCase(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::tolower(static_cast<unsigned char>(X)) ==
                  std::tolower(static_cast<unsigned char>(Y));
         });
}

std::string_view AsStdView(boost::beast::string_view Text) { return {Text.data(), Text.size()}; }

// Feeds the bytes of one connection into Beast's parser until one request is
// complete. Bytes after the end of that request are left unread or ignored:
// a connection carries one request.
class TRequestReader {
 public:
  TRequestReader(int Fd, std::chrono::milliseconds Timeout, uint64_t MaxBodyBytes)
      : FFd(Fd), FTimeout(Timeout) {
    FParser.header_limit(kHeaderLimit);
    FParser.body_limit(MaxBodyBytes);
    FParser.eager(true);
  }

  // Reads until the request is complete or the outcome is known. Sink gets
  // the interim "100 Continue" answer when the client waits for it.
  TReadOutcome Read(TResponseSink& Sink);

  // The parsed request. REQUIRES: Read returned Complete.
  http::request<http::string_body>& Message() { return FParser.get(); }

 private:
  // Offers the buffered bytes to the parser; true when it needs more input.
  bool ParseBuffered(TReadOutcome& Outcome);
  void SendContinueOnce(TResponseSink& Sink);
  TReadOutcome ReadMore();

  int FFd;
  std::chrono::milliseconds FTimeout;
  TRequestParser FParser;
  std::string FBuffer;  // received, not yet taken by the parser
  std::vector<char> FChunk = std::vector<char>(kReadChunkBytes);
  bool FReceivedAny = false;
  bool FContinueSent = false;
};

TReadOutcome TRequestReader::Read(TResponseSink& Sink) {
  // The head must arrive within one timeout; the body may take longer as
  // long as no single wait for bytes exceeds it.
  const TClock::time_point head_deadline = TClock::now() + FTimeout;
  for (;;) {
    TReadOutcome outcome;
    if (!ParseBuffered(outcome)) return outcome;
    if (FParser.is_header_done()) SendContinueOnce(Sink);
    const TClock::time_point deadline =
        FParser.is_header_done() ? TClock::now() + FTimeout : head_deadline;
    const ssize_t got = ReadSome(FFd, FChunk.data(), FChunk.size(), deadline);
    if (got < 0) return TReadOutcome::TimedOut;
    if (got == 0) {
      if (!FReceivedAny) return TReadOutcome::Closed;
      boost::system::error_code error;
      FParser.put_eof(error);
      return (!error && FParser.is_done()) ? TReadOutcome::Complete : TReadOutcome::BadRequest;
    }
    FReceivedAny = true;
    FBuffer.append(FChunk.data(), static_cast<size_t>(got));
  }
}

bool TRequestReader::ParseBuffered(TReadOutcome& Outcome) {
  while (!FParser.is_done() && !FBuffer.empty()) {
    boost::system::error_code error;
    const size_t used = FParser.put(boost::asio::buffer(FBuffer), error);
    FBuffer.erase(0, used);
    if (error == http::error::need_more) return true;
    if (error) {
      Outcome = OutcomeOfParseError(error);
      return false;
    }
    if (used == 0) return true;
  }
  if (!FParser.is_done()) return true;
  Outcome = TReadOutcome::Complete;
  return false;
}

void TRequestReader::SendContinueOnce(TResponseSink& Sink) {
  if (FContinueSent) return;
  FContinueSent = true;
  const auto& message = FParser.get();
  const auto expect = message.find(http::field::expect);
  if (expect != message.end() && EqualsIgnoreCase(AsStdView(expect->value()), "100-continue")) {
    Sink.Write(kContinueAnswer);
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

// The minimal answer for a request that never reaches the handler.
void SendErrorAnswer(TResponseSink& Sink, int Code) {
  THTTPResponse response(&Sink);
  response.Code = Code;
  response.CodeText = ReasonPhrase(Code);
  response.SetContent(ReasonPhrase(Code));
  response.Send();
}

// ---------------------------------------------------------------------------
// Listening and accepting.

void IgnoreSigPipeOnce() {
  static std::once_flag once;
  // sendfile has no MSG_NOSIGNAL: a client that goes away mid-file must not
  // end the process.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

TFile OpenListener(uint16_t Port) {
  TFile listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.IsOpen()) throw PosixError("socket", errno);
  const int on = 1;
  if (::setsockopt(listener.Fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw PosixError("setsockopt SO_REUSEADDR", errno);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(Port);
  if (::bind(listener.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw PosixError("bind 0.0.0.0:" + std::to_string(Port), errno);
  }
  if (::listen(listener.Fd(), SOMAXCONN) != 0) throw PosixError("listen", errno);
  return listener;
}

uint16_t LocalPort(int Fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw PosixError("getsockname", errno);
  }
  return ntohs(address.sin_port);
}

std::string AddressText(const sockaddr_in& Address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &Address.sin_addr, text, sizeof text);
  return text;
}

enum class TAcceptFailure {
  Retry,           // the pending connection failed, or a passing network fault
  OutOfResources,  // pause, retry, report once per run
  Fatal,           // the listening socket is unusable
};

struct TAcceptErrorRow {
  int Error;
  TAcceptFailure Kind;
};

constexpr TAcceptErrorRow kAcceptErrors[] = {
    {EINTR, TAcceptFailure::Retry},           {ECONNABORTED, TAcceptFailure::Retry},
    {EPROTO, TAcceptFailure::Retry},          {EAGAIN, TAcceptFailure::Retry},
    {EPERM, TAcceptFailure::Retry},           {ENETDOWN, TAcceptFailure::Retry},
    {ENETUNREACH, TAcceptFailure::Retry},     {ENOPROTOOPT, TAcceptFailure::Retry},
    {EHOSTDOWN, TAcceptFailure::Retry},       {EHOSTUNREACH, TAcceptFailure::Retry},
    {ENONET, TAcceptFailure::Retry},          {ETIMEDOUT, TAcceptFailure::Retry},
    {ECONNRESET, TAcceptFailure::Retry},      {EMFILE, TAcceptFailure::OutOfResources},
    {ENFILE, TAcceptFailure::OutOfResources}, {ENOBUFS, TAcceptFailure::OutOfResources},
    {ENOMEM, TAcceptFailure::OutOfResources},
};

TAcceptFailure ClassifyAcceptError(int Error) {
  for (const TAcceptErrorRow& row : kAcceptErrors) {
    if (row.Error == Error) return row.Kind;
  }
  return TAcceptFailure::Fatal;
}

}  // namespace

// ---------------------------------------------------------------------------

THTTPServer::~THTTPServer() {
  const int fd = FListenFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void THTTPServer::Activate() {
  const std::shared_ptr<THTTPServer> self = shared_from_this();  // must be shared-owned
  IgnoreSigPipeOnce();
  if (!FPool) FPool = std::make_unique<TConnectionThreadPool>();
  TFile listener = OpenListener(FPort);
  FBoundPort = LocalPort(listener.Fd());
  {
    std::lock_guard lock(FListenMutex);
    FListenFd = listener.Release();
  }
  try {
    AcceptLoop();
  } catch (...) {
    CloseListener();
    throw;
  }
  CloseListener();
}

void THTTPServer::Deactivate() {
  std::lock_guard lock(FListenMutex);
  FStopRequested = true;
  const int fd = FListenFd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes the blocked accept
}

void THTTPServer::CloseListener() {
  std::lock_guard lock(FListenMutex);
  const int fd = FListenFd.exchange(-1);
  if (fd >= 0) ::close(fd);
  FStopRequested = false;
}

void THTTPServer::ReportAcceptFailure(const std::string& Message) {
  try {
    WriteLog("Error", "Start", Message);
  } catch (...) {
    // The accept loop goes on whether or not the log can be written.
  }
}

void THTTPServer::AcceptLoop() {
  bool reported = false;
  while (!FStopRequested.load()) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd =
        ::accept4(FListenFd.load(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (FStopRequested.load()) break;
      HandleAcceptError(error, reported);
      continue;
    }
    reported = false;
    StartConnection(fd, AddressText(peer));
  }
}

void THTTPServer::HandleAcceptError(int Error, bool& Reported) {
  switch (ClassifyAcceptError(Error)) {
    case TAcceptFailure::Retry:
      return;
    case TAcceptFailure::OutOfResources:
      if (!Reported) {
        Reported = true;
        ReportAcceptFailure("Accept failed: " + std::generic_category().message(Error));
      }
      std::this_thread::sleep_for(kAcceptPause);
      return;
    case TAcceptFailure::Fatal:
      break;
  }
  throw PosixError("accept", Error);
}

void THTTPServer::StartConnection(int Fd, std::string RemoteAddress) {
  auto socket = std::make_shared<TFile>(Fd);
  try {
    FPool->Run([self = shared_from_this(), socket, address = std::move(RemoteAddress)] {
      bool linger = false;
      try {
        linger = self->ServeConnection(socket->Fd(), address);
      } catch (...) {
        // A failing handler or a client gone away: nothing more is sent.
        linger = true;
      }
      FinishConnection(socket->Fd(), linger);
    });
  } catch (const std::system_error&) {
    // No thread could be started: this connection is dropped (the socket
    // closes with the task); wait a little for resources to come back.
    std::this_thread::sleep_for(kAcceptPause);
  }
}

bool THTTPServer::ServeConnection(int Fd, const std::string& RemoteAddress) {
  SetSendTimeout(Fd, FReadTimeout);
  TSocketSink sink(Fd);
  TRequestReader reader(Fd, FReadTimeout, FMaxBodyBytes);
  const TReadOutcome outcome = reader.Read(sink);
  if (outcome == TReadOutcome::TimedOut) return false;
  if (outcome != TReadOutcome::Complete) {
    if (const int code = ErrorStatus(outcome)) SendErrorAnswer(sink, code);
    return true;
  }
  THTTPRequest request = BuildRequest(reader.Message(), RemoteAddress);
  THTTPResponse response(&sink, EqualsIgnoreCase(request.Method, "HEAD"));
  HandleRequest(request, response);
  if (!response.Sent()) response.Send();
  return true;
}

}  // namespace tesk
