#include "http/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/session.h"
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
// What one read of a request takes in; on the stack of the connection's thread.
constexpr size_t kRequestChunkBytes = 8 * 1024;
// A client that sent more than its request (or is still sending the rest of
// a request answered early) would get a reset when the socket is closed with
// input unread or still coming, and a reset can destroy the answer in
// flight. Such a connection lingers after its answer: its input is read and
// dropped until the client closes, for at most kLingerTime and kLingerBytes.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 1024 * 1024;
// Descriptors held beyond the connections in progress are bounded by a share
// of the descriptor limit: lingering connections (beyond them, connections
// are closed at once).
constexpr rlim_t kDescriptorShare = 8;
// Threads that wait for work after their request, at most (and never more
// than the descriptor share): beyond, a thread ends after its request, so
// that the threads follow the requests in progress.
constexpr size_t kMaxWaitingThreads = 32;
constexpr std::chrono::milliseconds kAcceptPause{100};
// How long the kernel keeps a connection that has sent nothing yet from
// accept() (TCP_DEFER_ACCEPT, see OpenListener).
constexpr int kDeferAcceptSeconds = 1;
// How long a pool thread waits in accept() for a connection before it ends
// (the last waiting thread stays). Reached in steps of the read timeout.
constexpr std::chrono::milliseconds kIdleThreadTime{60000};
// The longest single wait of a pool thread for a connection.
constexpr std::chrono::milliseconds kAcceptWaitStep{200};
constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// A kDescriptorShare-th of the limit on open descriptors, as it is now.
size_t DescriptorShare() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur / kDescriptorShare);
}

// ---------------------------------------------------------------------------
// Socket I/O with deadlines.

void SignalEventFd(int Fd) {
  const uint64_t one = 1;
  // Only fails when the counter is full, which still reads as signalled.
  [[maybe_unused]] const ssize_t written = ::write(Fd, &one, sizeof one);
}

void DrainEventFd(int Fd) {
  uint64_t count;
  [[maybe_unused]] const ssize_t got = ::read(Fd, &count, sizeof count);
}

// Whether reading Fd would not block: bytes wait, the client closed, or the
// connection failed.
bool InputWaiting(int Fd) {
  char byte;
  const ssize_t got = ::recv(Fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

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
ssize_t ReadSome(int Fd, char* Buffer, size_t Size, TClock::time_point Deadline, TReadStart Start) {
  if (Start == TReadStart::Block) {
    const ssize_t got = ::recv(Fd, Buffer, Size, 0);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;  // EAGAIN: the timeout passed
    Start = TReadStart::Read;       // interrupted: go on towards Deadline
  }
  for (;;) {
    const ssize_t got = ::recv(Fd, Buffer, Size, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitReadable(Fd, Deadline)) return -1;
  }
}

void SetSocketTimeout(int Fd, int Option, std::chrono::milliseconds Timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Timeout);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Timeout - seconds);
  timeval value{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
  if (::setsockopt(Fd, SOL_SOCKET, Option, &value, sizeof value) != 0) {
    throw PosixError("setsockopt", errno);
  }
}

// A send that hit the send timeout reports EAGAIN: the client stopped reading.
[[noreturn]] void ThrowSendError(const char* Context, int Error) {
  throw PosixError(Context, Error == EAGAIN ? ETIMEDOUT : Error);
}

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
class TSocketSink : public TResponseSink {
 public:
  TSocketSink(int Fd, bool Kept) : FFd(Fd), FMoreFlag(Kept ? 0 : MSG_MORE) {}
  TSocketSink(const TSocketSink&) = delete;
  TSocketSink& operator=(const TSocketSink&) = delete;
  // Queues what is still held, as when a handler fails after writing: what
  // it wrote goes out as if nothing had been held. Errors are ignored here;
  // call Flush to see them.
  ~TSocketSink() {
    try {
      Flush();
    } catch (...) {
      // The connection ends anyway.
    }
  }

  void Write(std::string_view Bytes) override {
    if (FHeld.empty() && Bytes.size() <= kHeldBytes) {
      FHeld.assign(Bytes);
      return;
    }
    SendWithHeld(Bytes, FMoreFlag);
  }

  // A small file is read and queued like the head before it; a larger one
  // goes through sendfile.
  void WriteFile(const TFile& File, uint64_t Size) override {
    if (Size <= kCopiedFileBytes) return SendWithHeld(ReadSmallFile(File, Size), FMoreFlag);
    // The head goes out ahead in a segment of its own: sharing one with the
    // file's first bytes would shift all the file's pages out of alignment in
    // the segments, and receiving them would cost the client clearly more.
    if (!FHeld.empty()) SendWithHeld({}, 0);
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
  void SendWithHeld(std::string_view Bytes, int Flags) {
    std::string_view held = FHeld;
    while (!held.empty() || !Bytes.empty()) {
      iovec parts[2] = {{const_cast<char*>(held.data()), held.size()},
                        {const_cast<char*>(Bytes.data()), Bytes.size()}};
      msghdr message{};
      message.msg_iov = held.empty() ? parts + 1 : parts;
      message.msg_iovlen = held.empty() ? 1 : 2;
      const ssize_t sent = ::sendmsg(FFd, &message, MSG_NOSIGNAL | Flags);
      if (sent < 0) {
        if (errno == EINTR) continue;
        ThrowSendError("send", errno);
      }
      const size_t from_held = std::min(held.size(), static_cast<size_t>(sent));
      held.remove_prefix(from_held);
      Bytes.remove_prefix(static_cast<size_t>(sent) - from_held);
    }
    FHeld.clear();
  }

  // The first Size bytes of File.
  static std::string ReadSmallFile(const TFile& File, uint64_t Size) {
    std::string bytes(Size, '\0');
    size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t got = ::pread(File.Fd(), bytes.data() + filled, bytes.size() - filled,
                                  static_cast<off_t>(filled));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw PosixError("read", errno);
      }
      if (got == 0) throw std::runtime_error("read: file shorter than its announced size");
      filled += static_cast<size_t>(got);
    }
    return bytes;
  }

  int FFd;
  int FMoreFlag;      // MSG_MORE, or 0 on a kept connection
  std::string FHeld;  // written, not yet handed to the socket
};

// What a client's side of the connection shows once its answer is out.
enum class TClientInput {
  Ended,    // it closed (or the connection failed): nothing more can come
  Quiet,    // nothing waits to be read
  Sending,  // it sent more, which was read and dropped; more may follow
};

// Reads and drops the input that waits on Fd, without waiting for more.
TClientInput DropWaitingInput(int Fd) {
  char buffer[kRequestChunkBytes];
  TClientInput input = TClientInput::Quiet;
  for (size_t total = 0; total < kLingerBytes;) {
    const ssize_t got = ::recv(Fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      input = TClientInput::Sending;
      total += static_cast<size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return input;
    } else {
      return TClientInput::Ended;
    }
  }
  return TClientInput::Sending;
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

// The status of the error answer for an outcome; 0 for those without one.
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

// The minimal answer for a request that never reaches the handler; on a kept
// connection it says that the connection ends.
void SendErrorAnswer(TResponseSink& Sink, int Code, bool Kept) {
  THTTPResponse response(&Sink);
  if (Kept) response.SetConnectionUse(TConnectionUse::LastOnOpen);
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

// Linux hands the listening socket's SO_SNDTIMEO and SO_RCVTIMEO down to
// every socket accept() returns, which spares two setsockopt calls per
// connection: ReadTimeout limits every send and the first, blocking read of
// a connection (TReadStart::Block). The listening socket itself is
// non-blocking: pool threads wait for it in epoll (TAcceptSource::Take).
//
// TCP_DEFER_ACCEPT: a connection is handed to accept() once its first bytes
// have arrived, so that the thread taking it finds the request there instead
// of sleeping once more until it comes. A client that sends nothing is
// handed over after about kDeferAcceptSeconds all the same, and then waits
// in the parker for at most the read timeout.
TFile OpenListener(uint16_t Port, std::chrono::milliseconds ReadTimeout) {
  TFile listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
  const int defer_seconds = kDeferAcceptSeconds;
  if (::setsockopt(listener.Fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds,
                   sizeof defer_seconds) != 0) {
    throw PosixError("setsockopt TCP_DEFER_ACCEPT", errno);
  }
  // A zero timeout would mean none at all.
  const std::chrono::milliseconds timeout = std::max(ReadTimeout, std::chrono::milliseconds(1));
  SetSocketTimeout(listener.Fd(), SO_SNDTIMEO, timeout);
  SetSocketTimeout(listener.Fd(), SO_RCVTIMEO, timeout);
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

// Errors that say a resource ran out (descriptors, memory, disk) rather than
// that something is wrong: the same work may succeed a moment later.
constexpr int kShortageErrors[] = {EMFILE, ENFILE, ENOMEM, ENOBUFS, ENOSPC, EDQUOT};

bool IsShortageError(int Error) {
  return std::find(std::begin(kShortageErrors), std::end(kShortageErrors), Error) !=
         std::end(kShortageErrors);
}

enum class TAcceptFailure {
  Retry,           // the pending connection failed, or a passing network fault
  OutOfResources,  // pause, retry, report once per burst
  Fatal,           // the listening socket is unusable
};

struct TAcceptErrorRow {
  int Error;
  TAcceptFailure Kind;
};

constexpr TAcceptErrorRow kAcceptErrors[] = {
    {EINTR, TAcceptFailure::Retry},       {ECONNABORTED, TAcceptFailure::Retry},
    {EPROTO, TAcceptFailure::Retry},      {EAGAIN, TAcceptFailure::Retry},
    {EPERM, TAcceptFailure::Retry},       {ENETDOWN, TAcceptFailure::Retry},
    {ENETUNREACH, TAcceptFailure::Retry}, {ENOPROTOOPT, TAcceptFailure::Retry},
    {EHOSTDOWN, TAcceptFailure::Retry},   {EHOSTUNREACH, TAcceptFailure::Retry},
    {ENONET, TAcceptFailure::Retry},      {ETIMEDOUT, TAcceptFailure::Retry},
    {ECONNRESET, TAcceptFailure::Retry},
};

TAcceptFailure ClassifyAcceptError(int Error) {
  if (IsShortageError(Error)) return TAcceptFailure::OutOfResources;
  for (const TAcceptErrorRow& row : kAcceptErrors) {
    if (row.Error == Error) return row.Kind;
  }
  return TAcceptFailure::Fatal;
}

// ---------------------------------------------------------------------------
// Requests that fail after they were read.

struct TFailure {
  std::string Text;
  bool Shortage = false;  // a resource ran out
};

// What the exception Error says, and whether it is a shortage.
TFailure DescribeFailure(const std::exception_ptr& Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const std::bad_alloc& error) {
    return {error.what(), true};
  } catch (const std::system_error& error) {
    const std::error_category& category = error.code().category();
    const bool posix = category == std::generic_category() || category == std::system_category();
    return {error.what(), posix && IsShortageError(error.code().value())};
  } catch (const std::exception& error) {
    return {error.what(), false};
  } catch (...) {
    return {"unknown error", false};
  }
}

// Text with every copy of URL's query string cut out: error texts name files
// after the request URL (with "\" written as "/"), and a query string may
// hold a secret, as the reload URL's does.
std::string WithoutQuery(std::string Text, const std::string& URL) {
  const size_t mark = URL.find('?');
  if (mark == std::string::npos || mark + 1 == URL.size()) return Text;
  std::string forms[2] = {URL.substr(mark), URL.substr(mark)};
  std::replace(forms[1].begin(), forms[1].end(), '\\', '/');
  for (const std::string& query : forms) {
    for (size_t at = Text.find(query); at != std::string::npos; at = Text.find(query, at + 1)) {
      Text.replace(at, query.size(), "?");
    }
  }
  return Text;
}

// "503 Service Unavailable" with the common headers and an empty body, for a
// request that could not be served for lack of a resource; on a kept
// connection it says that the connection ends. A client gone away meanwhile
// is no further failure.
void SendUnavailableAnswer(TResponseSink& Sink, bool HeadOnly, bool Kept) {
  try {
    THTTPResponse response(&Sink, HeadOnly);
    if (Kept) response.SetConnectionUse(TConnectionUse::LastOnOpen);
    response.Code = 503;
    response.CodeText = ReasonPhrase(503);
    SetCommonHeaders(response);
    response.SetContent("");
    response.Send();
  } catch (...) {
    // Nothing more can be sent.
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Lingering.

// Ends the answered connections whose client may still be sending: reads and
// drops what each client sends until it closes, for at most kLingerTime and
// kLingerBytes, then closes the socket. One thread watches all of a server's
// lingering connections with epoll, so that the connection's own thread is
// free as soon as the answer is out, and the waits cost no thread switches
// per connection. At most a kDescriptorShare-th of the descriptor limit
// lingers.
//
// Ownership: the server and the thread share the object; the thread ends
// after Close once no connection lingers any more.
// Thread safety: Add and Close may be called from any thread; the watched
// connections belong to the thread.
class THTTPServer::TLingerer {
 public:
  // Starts the thread. Throws std::system_error when it cannot.
  static std::shared_ptr<TLingerer> Start();

  TLingerer(TFile Epoll, TFile Wakeup) : FEpoll(std::move(Epoll)), FWakeup(std::move(Wakeup)) {}

  // Takes over Socket, whose output is shut down already, and returns true;
  // returns false and leaves Socket alone when it cannot be watched, or when
  // as many connections linger as the descriptor limit allows.
  bool Add(TFile& Socket);
  // The thread ends once no connection lingers.
  void Close();

 private:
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
  // Moves the added sockets into Watched. Returns the epoll timeout for the
  // next wait: the time to the earliest deadline, or -1 when there is none.
  // GoingToSleep with nothing watched at all sets FSleeping, so that the
  // next Add wakes the thread, or returns -2 after Close: the thread ends.
  int AdoptIncoming(TWatched& Watched, bool GoingToSleep);
  void DropInput(TWatched& Watched, uint64_t Key, std::vector<char>& Buffer);
  void CloseExpired(TWatched& Watched);
  // Closes the socket of Key, if it is still watched.
  void Forget(TWatched& Watched, uint64_t Key);
  // Takes a place among the lingering connections; false when none is free.
  bool Reserve();
  void Wake();

  const TFile FEpoll;
  const TFile FWakeup;  // an eventfd in FEpoll under kWakeupKey
  // Connections added and not yet closed again.
  std::atomic<size_t> FLingering{0};
  std::mutex FMutex;
  std::vector<TIncoming> FIncoming;    // GUARDED_BY(FMutex)
  uint64_t FNextKey = kWakeupKey + 1;  // GUARDED_BY(FMutex)
  bool FSleeping = false;              // GUARDED_BY(FMutex): waits without timeout
  bool FClosed = false;                // GUARDED_BY(FMutex)
};

std::shared_ptr<THTTPServer::TLingerer> THTTPServer::TLingerer::Start() {
  TFile epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.IsOpen()) throw PosixError("epoll_create1", errno);
  TFile wakeup(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeup.IsOpen()) throw PosixError("eventfd", errno);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeupKey;
  if (::epoll_ctl(epoll.Fd(), EPOLL_CTL_ADD, wakeup.Fd(), &event) != 0) {
    throw PosixError("epoll_ctl", errno);
  }
  auto lingerer = std::make_shared<TLingerer>(std::move(epoll), std::move(wakeup));
  std::thread([lingerer] { lingerer->Run(); }).detach();
  return lingerer;
}

bool THTTPServer::TLingerer::Reserve() {
  if (FLingering.fetch_add(1) < DescriptorShare()) return true;
  FLingering.fetch_sub(1);
  return false;
}

bool THTTPServer::TLingerer::Add(TFile& Socket) {
  if (!Reserve()) return false;
  uint64_t key;
  {
    std::lock_guard lock(FMutex);
    key = FNextKey++;
  }
  // Registered before it is handed over: an event for a key not yet adopted
  // is simply reported again by the next wait.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key;
  if (::epoll_ctl(FEpoll.Fd(), EPOLL_CTL_ADD, Socket.Fd(), &event) != 0) {
    FLingering.fetch_sub(1);
    return false;
  }
  bool wake;
  {
    std::lock_guard lock(FMutex);
    // Taken under the lock, so that deadlines are in the order of FIncoming.
    FIncoming.push_back(TIncoming{key, std::move(Socket), TClock::now() + kLingerTime});
    wake = std::exchange(FSleeping, false);
  }
  if (wake) Wake();
  return true;
}

void THTTPServer::TLingerer::Close() {
  {
    std::lock_guard lock(FMutex);
    FClosed = true;
  }
  Wake();
}

void THTTPServer::TLingerer::Wake() {
  const uint64_t one = 1;
  // Only fails when the counter is already non-zero: the thread wakes anyway.
  [[maybe_unused]] const ssize_t written = ::write(FWakeup.Fd(), &one, sizeof one);
}

void THTTPServer::TLingerer::Run() {
  TWatched watched;
  std::vector<char> buffer(kReadChunkBytes);
  epoll_event events[kEventBatch];
  for (;;) {
    const int timeout = AdoptIncoming(watched, /*GoingToSleep=*/true);
    if (timeout == -2) return;
    const int ready = ::epoll_wait(FEpoll.Fd(), events, kEventBatch, timeout);
    AdoptIncoming(watched, /*GoingToSleep=*/false);
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == kWakeupKey) {
        uint64_t count;
        [[maybe_unused]] const ssize_t got = ::read(FWakeup.Fd(), &count, sizeof count);
      } else {
        DropInput(watched, events[i].data.u64, buffer);
      }
    }
    CloseExpired(watched);
    // Under load, a short pause lets the next wait collect many events at
    // once instead of waking the thread for each connection.
    if (ready > 0 && ready < kEventBatch) std::this_thread::sleep_for(kLingerBatchPause);
  }
}

int THTTPServer::TLingerer::AdoptIncoming(TWatched& Watched, bool GoingToSleep) {
  std::vector<TIncoming> incoming;
  {
    std::lock_guard lock(FMutex);
    incoming.swap(FIncoming);
    if (GoingToSleep && incoming.empty() && Watched.Entries.empty()) {
      if (FClosed) return -2;
      FSleeping = true;
      return -1;
    }
    if (!GoingToSleep) FSleeping = false;
  }
  for (TIncoming& added : incoming) {
    Watched.Entries.emplace(added.Key, TEntry{std::move(added.Socket)});
    Watched.Deadlines.emplace_back(added.Deadline, added.Key);
  }
  // Keys at the front that were closed early set no deadline.
  while (!Watched.Deadlines.empty() &&
         !Watched.Entries.contains(Watched.Deadlines.front().second)) {
    Watched.Deadlines.pop_front();
  }
  if (Watched.Deadlines.empty()) return -1;
  return MillisecondsUntil(Watched.Deadlines.front().first);
}

void THTTPServer::TLingerer::DropInput(TWatched& Watched, uint64_t Key, std::vector<char>& Buffer) {
  const auto entry = Watched.Entries.find(Key);
  if (entry == Watched.Entries.end()) return;
  TEntry& watched = entry->second;
  // One read per event: the descriptor is level-triggered, so more input
  // is reported again.
  const ssize_t got = ::recv(watched.Socket.Fd(), Buffer.data(), Buffer.size(), MSG_DONTWAIT);
  if (got > 0) {
    watched.Dropped += static_cast<size_t>(got);
    if (watched.Dropped < kLingerBytes) return;
  } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  Forget(Watched, Key);
}

void THTTPServer::TLingerer::CloseExpired(TWatched& Watched) {
  const TClock::time_point now = TClock::now();
  while (!Watched.Deadlines.empty() && Watched.Deadlines.front().first <= now) {
    Forget(Watched, Watched.Deadlines.front().second);
    Watched.Deadlines.pop_front();
  }
}

void THTTPServer::TLingerer::Forget(TWatched& Watched, uint64_t Key) {
  // Closing the socket takes it out of the epoll set.
  if (Watched.Entries.erase(Key) != 0) FLingering.fetch_sub(1);
}

// ---------------------------------------------------------------------------
// Parking.

// Holds the connections that wait for their client's next bytes: new ones
// that have sent nothing yet, and kept ones idle between two requests. One
// thread watches them all with epoll, so that a waiting connection costs a
// descriptor but no thread. When bytes arrive (or the client closes), the
// connection moves to the ready queue, from which the pool threads take it
// in arrival order (TakeReady, signalled by ReadyFd); when its deadline
// passes first, it is closed.
//
// Ownership: the server's accept source and the thread share the object;
// the thread ends after Close, which closes every connection still parked
// or ready.
// Thread safety: Park, TakeReady and Close may be called from any thread;
// the watched connections belong to the thread.
// A connection between two of its requests.
struct THTTPServer::TParked {
  TFile Socket;
  std::string Address;
  int Served = 0;  // requests answered on the connection so far
};

class THTTPServer::TParker {
 public:
  // Starts the thread. Throws std::system_error when it cannot.
  static std::shared_ptr<TParker> Start();

  TParker(TFile Epoll, TFile Wakeup, TFile Ready)
      : FEpoll(std::move(Epoll)), FWakeup(std::move(Wakeup)), FReady(std::move(Ready)) {}

  // Takes over Connection until its client sends or Wait passes; returns
  // false and leaves Connection alone when it cannot be watched or the
  // parker is closed.
  bool Park(TParked& Connection, std::chrono::milliseconds Wait);
  // Moves the connection that became ready first into Connection; false
  // when none is ready.
  bool TakeReady(TParked& Connection);
  // Readable while a connection is ready (level-triggered).
  int ReadyFd() const { return FReady.Fd(); }
  void Close();

 private:
  struct TEntry {
    TParked Connection;
    TClock::time_point Deadline;
  };
  using TDeadlines = std::set<std::pair<TClock::time_point, uint64_t>>;
  static constexpr uint64_t kWakeupKey = 0;
  static constexpr int kEventBatch = 64;

  void Run();
  // Moves the parked connections into Entries and notes the first deadline
  // as the end of the coming wait; false after Close.
  bool Adopt(std::unordered_map<uint64_t, TEntry>& Entries, TDeadlines& Deadlines);
  void MakeReady(TParked Connection);

  const TFile FEpoll;
  const TFile FWakeup;  // an eventfd in FEpoll under kWakeupKey
  const TFile FReady;   // an eventfd, non-zero while FReadyQueue has entries
  std::mutex FMutex;
  std::vector<std::pair<uint64_t, TEntry>> FIncoming;  // GUARDED_BY(FMutex)
  std::deque<TParked> FReadyQueue;                     // GUARDED_BY(FMutex)
  uint64_t FNextKey = kWakeupKey + 1;                  // GUARDED_BY(FMutex)
  bool FClosed = false;                                // GUARDED_BY(FMutex)
  // When the thread's coming wait ends at the latest (its first deadline).
  TClock::time_point FWaitEnd = TClock::time_point::max();  // GUARDED_BY(FMutex)
};

std::shared_ptr<THTTPServer::TParker> THTTPServer::TParker::Start() {
  TFile epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.IsOpen()) throw PosixError("epoll_create1", errno);
  TFile wakeup(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeup.IsOpen()) throw PosixError("eventfd", errno);
  TFile ready(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ready.IsOpen()) throw PosixError("eventfd", errno);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeupKey;
  if (::epoll_ctl(epoll.Fd(), EPOLL_CTL_ADD, wakeup.Fd(), &event) != 0) {
    throw PosixError("epoll_ctl", errno);
  }
  auto parker = std::make_shared<TParker>(std::move(epoll), std::move(wakeup), std::move(ready));
  std::thread([parker] { parker->Run(); }).detach();
  return parker;
}

bool THTTPServer::TParker::Park(TParked& Connection, std::chrono::milliseconds Wait) {
  uint64_t key;
  {
    std::lock_guard lock(FMutex);
    if (FClosed) return false;
    key = FNextKey++;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = key;
  if (::epoll_ctl(FEpoll.Fd(), EPOLL_CTL_ADD, Connection.Socket.Fd(), &event) != 0) return false;
  bool wake;
  {
    std::lock_guard lock(FMutex);
    const TClock::time_point deadline = TClock::now() + Wait;
    // The thread adopts the connection whenever it wakes next; only an
    // earlier deadline than its wait's end needs it woken now.
    wake = deadline < FWaitEnd;
    FIncoming.emplace_back(key, TEntry{std::move(Connection), deadline});
  }
  if (wake) SignalEventFd(FWakeup.Fd());
  return true;
}

bool THTTPServer::TParker::TakeReady(TParked& Connection) {
  std::lock_guard lock(FMutex);
  if (FReadyQueue.empty()) return false;
  Connection = std::move(FReadyQueue.front());
  FReadyQueue.pop_front();
  if (FReadyQueue.empty()) DrainEventFd(FReady.Fd());
  return true;
}

void THTTPServer::TParker::MakeReady(TParked Connection) {
  std::lock_guard lock(FMutex);
  if (FClosed) return;  // closed with Connection
  if (FReadyQueue.empty()) SignalEventFd(FReady.Fd());
  FReadyQueue.push_back(std::move(Connection));
}

void THTTPServer::TParker::Close() {
  std::deque<TParked> dropped;
  {
    std::lock_guard lock(FMutex);
    FClosed = true;
    dropped.swap(FReadyQueue);
  }
  SignalEventFd(FWakeup.Fd());
}

void THTTPServer::TParker::Run() {
  std::unordered_map<uint64_t, TEntry> entries;
  TDeadlines deadlines;
  epoll_event events[kEventBatch];
  for (;;) {
    if (!Adopt(entries, deadlines)) return;  // closing drops every entry
    const int timeout = deadlines.empty() ? -1 : MillisecondsUntil(deadlines.begin()->first);
    const int ready = ::epoll_wait(FEpoll.Fd(), events, kEventBatch, timeout);
    for (int i = 0; i < ready; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kWakeupKey) {
        DrainEventFd(FWakeup.Fd());
        continue;
      }
      const auto entry = entries.find(key);
      if (entry == entries.end()) continue;  // adopted with the next round
      ::epoll_ctl(FEpoll.Fd(), EPOLL_CTL_DEL, entry->second.Connection.Socket.Fd(), nullptr);
      deadlines.erase({entry->second.Deadline, key});
      MakeReady(std::move(entry->second.Connection));
      entries.erase(entry);
    }
    const TClock::time_point now = TClock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      entries.erase(deadlines.begin()->second);  // closing takes it out of FEpoll
      deadlines.erase(deadlines.begin());
    }
  }
}

bool THTTPServer::TParker::Adopt(std::unordered_map<uint64_t, TEntry>& Entries,
                                 TDeadlines& Deadlines) {
  std::lock_guard lock(FMutex);
  if (FClosed) return false;
  for (auto& [key, entry] : FIncoming) {
    Deadlines.emplace(entry.Deadline, key);
    Entries.emplace(key, std::move(entry));
  }
  FIncoming.clear();
  FWaitEnd = Deadlines.empty() ? TClock::time_point::max() : Deadlines.begin()->first;
  return true;
}

// ---------------------------------------------------------------------------
// Accepting on pool threads.

// The listening socket as the pool's task source: every waiting pool thread
// sits in accept(), and a connection becomes a task that serves it.
//
// Ownership: shared by the pool threads; holds the server, so the server
// lives while any pool thread does. Take is called only while Activate runs:
// Activate stops the pool before it closes the listening socket.
// Thread safety: Take runs on many threads at once.
class THTTPServer::TAcceptSource : public TTaskSource {
 public:
  // Waits for connections on ListenFd (non-blocking) and for the
  // connections that Parker makes ready. Throws std::system_error when the
  // wait cannot be set up.
  TAcceptSource(std::shared_ptr<THTTPServer> Server, int ListenFd, std::shared_ptr<TParker> Parker);

  TWaitEnd Take(TTask& Task) override;

  // Rethrows the failure of the listening socket that ended accepting.
  void RethrowFailure() const;

 private:
  TTask ServingTask(TParked Connection) const;
  // Accepts a waiting connection; returns a task for it when it has sent its
  // first bytes, parks it otherwise. Returns false and leaves errno when
  // accept fails.
  bool AcceptOne(TTask& Task);
  // Absorbs a failed accept (pausing and reporting when a resource ran out)
  // and returns true, or returns false when the listening socket is broken.
  bool AbsorbAcceptError(int Error);
  void RecordFailure(int Error);

  const std::shared_ptr<THTTPServer> FServer;
  const int FListenFd;
  const std::shared_ptr<TParker> FParker;
  // Pool threads wait here for a connection to accept or a ready one.
  TFile FEpoll;
  // Accept failures for lack of descriptors or memory, one report per burst.
  TBurstLog FShortageLog{[server = FServer.get()](const std::string& Message) {
    server->WriteErrorLog("Start", Message);
  }};
  mutable std::mutex FFailureMutex;
  std::exception_ptr FFailure;  // GUARDED_BY(FFailureMutex)
};

THTTPServer::TAcceptSource::TAcceptSource(std::shared_ptr<THTTPServer> Server, int ListenFd,
                                          std::shared_ptr<TParker> Parker)
    : FServer(std::move(Server)),
      FListenFd(ListenFd),
      FParker(std::move(Parker)),
      FEpoll(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!FEpoll.IsOpen()) throw PosixError("epoll_create1", errno);
  for (const int fd : {FListenFd, FParker->ReadyFd()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(FEpoll.Fd(), EPOLL_CTL_ADD, fd, &event) != 0) {
      throw PosixError("epoll_ctl", errno);
    }
  }
}

TTaskSource::TWaitEnd THTTPServer::TAcceptSource::Take(TTask& Task) {
  TClock::time_point idle_since = TClock::now();
  for (;;) {
    if (FServer->FStopRequested.load()) return TWaitEnd::Closed;
    // Connections ready again come first: they were accepted earlier.
    TParked ready;
    if (FParker->TakeReady(ready)) {
      Task = ServingTask(std::move(ready));
      return TWaitEnd::Task;
    }
    if (AcceptOne(Task)) {
      if (Task) return TWaitEnd::Task;
      idle_since = TClock::now();  // parked: not idle
      continue;
    }
    const int error = errno;
    if (FServer->FStopRequested.load()) return TWaitEnd::Closed;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (TClock::now() - idle_since >= kIdleThreadTime) return TWaitEnd::Idle;
      // Bounded, so that a stop is seen even without an event.
      epoll_event events[4];
      ::epoll_wait(FEpoll.Fd(), events, 4, static_cast<int>(kAcceptWaitStep.count()));
      continue;
    }
    if (!AbsorbAcceptError(error)) {
      RecordFailure(error);
      FServer->Deactivate();
      return TWaitEnd::Closed;
    }
  }
}

bool THTTPServer::TAcceptSource::AcceptOne(TTask& Task) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(FListenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) return false;
  FShortageLog.Succeeded();
  TParked connection{TFile(fd), AddressText(peer), 0};
  // A client that has sent nothing yet waits without a thread, for at most
  // the read timeout.
  Task = nullptr;
  if (!InputWaiting(fd) && FParker->Park(connection, FServer->FReadTimeout)) return true;
  Task = ServingTask(std::move(connection));
  return true;
}

TTaskSource::TTask THTTPServer::TAcceptSource::ServingTask(TParked Connection) const {
  auto connection = std::make_shared<TParked>(std::move(Connection));
  return [server = FServer, parker = FParker, connection] {
    server->ServeAndFinish(std::move(*connection), *parker);
  };
}

bool THTTPServer::TAcceptSource::AbsorbAcceptError(int Error) {
  switch (ClassifyAcceptError(Error)) {
    case TAcceptFailure::Retry:
      return true;
    case TAcceptFailure::OutOfResources:
      FShortageLog.Failed("Accept failed: " + std::generic_category().message(Error));
      std::this_thread::sleep_for(kAcceptPause);
      return true;
    case TAcceptFailure::Fatal:
      break;
  }
  return false;
}

void THTTPServer::TAcceptSource::RecordFailure(int Error) {
  std::lock_guard lock(FFailureMutex);
  if (!FFailure) FFailure = std::make_exception_ptr(PosixError("accept", Error));
}

void THTTPServer::TAcceptSource::RethrowFailure() const {
  std::lock_guard lock(FFailureMutex);
  if (FFailure) std::rethrow_exception(FFailure);
}

// ---------------------------------------------------------------------------

THTTPServer::~THTTPServer() {
  const int fd = FListenFd.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (FLingerer) FLingerer->Close();
}

void THTTPServer::Activate() {
  // Throws std::bad_weak_ptr unless the server is shared-owned.
  std::shared_ptr<THTTPServer> self = shared_from_this();
  IgnoreSigPipeOnce();
  // Set once and kept: connections of an earlier run may still use it.
  if (!FLingerer) FLingerer = TLingerer::Start();
  TFile listener = OpenListener(FPort, FReadTimeout);
  FBoundPort = LocalPort(listener.Fd());
  const std::shared_ptr<TParker> parker = TParker::Start();
  const auto source = std::make_shared<TAcceptSource>(std::move(self), listener.Fd(), parker);
  {
    std::lock_guard lock(FListenMutex);
    FListenFd = listener.Release();
  }
  try {
    TConnectionThreadPool pool(source, TConnectionThreadPool::kDefaultStackBytes,
                               std::min(DescriptorShare(), kMaxWaitingThreads), FMaxThreads);
    FStopRequested.wait(false);
    Deactivate();  // shuts the socket down also when stopped before it opened
    pool.Stop();   // after this no thread uses the socket
  } catch (...) {
    parker->Close();
    CloseListener();
    throw;
  }
  parker->Close();  // the connections waiting for their clients end
  CloseListener();
  source->RethrowFailure();
}

void THTTPServer::Deactivate() {
  std::lock_guard lock(FListenMutex);
  FStopRequested = true;
  FStopRequested.notify_all();
  const int fd = FListenFd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes every blocked accept
}

void THTTPServer::CloseListener() {
  std::lock_guard lock(FListenMutex);
  const int fd = FListenFd.exchange(-1);
  if (fd >= 0) ::close(fd);
  FStopRequested = false;
}

THTTPServer::THTTPServer()
    : FShortageLog([this](const std::string& Message) { WriteErrorLog("Request", Message); }) {}

void THTTPServer::WriteErrorLog(const std::string& Section, const std::string& Message) {
  WriteLog("Error", Section, Message);
}

void THTTPServer::ServeAndFinish(TParked Connection, TParker& Parker) {
  const int fd = Connection.Socket.Fd();
  TClosing closing = TClosing::IfMoreInput;
  try {
    closing = ServeConnection(fd, Connection.Address, Connection.Served);
  } catch (...) {
    // A failing handler or a client gone away: nothing more is sent.
  }
  // An idle kept connection waits for its next request without a thread.
  if (closing == TClosing::Park && Parker.Park(Connection, kKeepAliveIdle)) return;
  ::shutdown(fd, SHUT_WR);
  if (closing == TClosing::AtOnce || closing == TClosing::Park) return;
  // Closing at once costs the descriptor no longer than the answer took,
  // which is what keeps the open descriptors near the connections in
  // progress. Only a client that is still sending needs the linger.
  const TClientInput input = DropWaitingInput(fd);
  if (input == TClientInput::Ended) return;
  if (input == TClientInput::Quiet && closing == TClosing::IfMoreInput) return;
  // When the lingerer is full, the socket is closed here all the same.
  FLingerer->Add(Connection.Socket);
}

THTTPServer::TClosing THTTPServer::ServeConnection(int Fd, const std::string& RemoteAddress,
                                                   int& Served) {
  // Without the Nagle delay a kept connection's answers, each pushed whole,
  // never wait for the client's delayed acknowledgement.
  if (FKeepAlive && Served == 0) {
    const int on = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  // The send timeout came with the socket from the listening socket.
  TSocketSink sink(Fd, FKeepAlive);
  TRequestReader reader(Fd, FReadTimeout, FMaxBodyBytes);
  for (;;) {
    const bool later = Served > 0;
    if (later && !reader.ReadPastTheRequest() && !InputWaiting(Fd)) return TClosing::Park;
    const TReadOutcome outcome = reader.Read(sink, later, kKeepAliveIdle);
    if (outcome == TReadOutcome::TimedOut || outcome == TReadOutcome::Closed) {
      return TClosing::AtOnce;
    }
    if (outcome != TReadOutcome::Complete) {
      SendErrorAnswer(sink, ErrorStatus(outcome), FKeepAlive);
      sink.Flush();
      return TClosing::Linger;  // answered before the request was read to its end
    }
    ++Served;
    const bool last =
        !FKeepAlive || Served == kMaxKeptRequests || !reader.ClientKeepsOpen() || Stopping();
    auto& message = reader.Message();
    const std::string url(AsStdView(message.target()));
    const bool head_only = EqualsIgnoreCase(AsStdView(message.method_string()), "HEAD");
    const bool goes_on = ServeRequest(sink, url, head_only, ConnectionUse(last),
                                      [&] { return BuildRequest(message, RemoteAddress); });
    sink.Flush();
    if (!goes_on || last) {
      return reader.ReadPastTheRequest() ? TClosing::Linger : TClosing::IfMoreInput;
    }
    reader.Next();
  }
}

TConnectionUse THTTPServer::ConnectionUse(bool Last) const {
  if (!FKeepAlive) return TConnectionUse::Single;
  return Last ? TConnectionUse::LastOnOpen : TConnectionUse::KeepOpen;
}

bool THTTPServer::ServeRequest(TResponseSink& Sink, const std::string& URL, bool HeadOnly,
                               TConnectionUse Use,
                               const std::function<THTTPRequest()>& BuildRequest) {
  THTTPResponse response(&Sink, HeadOnly);
  response.SetConnectionUse(Use);
  try {
    THTTPRequest request = BuildRequest();
    HandleRequest(request, response);
    if (!response.Sent()) response.Send();
    FShortageLog.Succeeded();
    return true;
  } catch (...) {
    return AnswerFailedRequest(Sink, HeadOnly, response.Sent(), URL);
  }
}

bool THTTPServer::AnswerFailedRequest(TResponseSink& Sink, bool HeadOnly, bool Sent,
                                      const std::string& URL) {
  const TFailure failure = DescribeFailure(std::current_exception());
  const std::string text = WithoutQuery(failure.Text, URL);
  if (failure.Shortage && !Sent) {
    SendUnavailableAnswer(Sink, HeadOnly, FKeepAlive);
    FShortageLog.Failed("Service Unavailable: " + text);
    return false;
  }
  try {
    WriteErrorLog("Request", "Failed " + URL.substr(0, URL.find('?')) + ": " + text);
  } catch (...) {
    // Serving goes on whether or not the log can be written.
  }
  // An answer cut off, or none at all: the client can only tell by the end
  // of the connection.
  return false;
}

}  // namespace tesk
