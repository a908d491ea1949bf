// The server core: THTTPServer's life cycle (Activate, Deactivate) and the
// serving of one connection, request after request. The pieces it is built
// from sit beside it: socketio.h (reads with deadlines, TSocketSink),
// requestreader.h (one request through Beast's parser), listener.h and
// acceptor.h (the listening socket and the pool's task source), parker.h
// (connections waiting for their next request) and lingerer.h (the end of an
// answered connection), both on watcher.h, and requestfailure.h (requests
// that fail).
#include "http/httpserver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "http/acceptor.h"
#include "http/lingerer.h"
#include "http/listener.h"
#include "http/parker.h"
#include "http/requestfailure.h"
#include "http/requestreader.h"
#include "http/socketio.h"
#include "http/threadpool.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/textutil.h"

namespace tesk {

namespace {

// Threads that wait for work after their request, at most (and never more
// than the descriptor share): beyond, a thread ends after its request, so
// that the threads follow the requests in progress.
constexpr size_t kMaxWaitingThreads = 32;

// Between two requests of a kept connection, its thread waits this long for
// the next one before it hands the connection to the watcher: a client that
// sends its next request right after an answer (the usual case under load)
// is then served without passing from thread to thread, at the cost of one
// poll. At most kMaxStayingThreads (and half of MaxThreads) wait so at once.
constexpr std::chrono::milliseconds kStayTime{10};
constexpr size_t kMaxStayingThreads = 32;

}  // namespace

using http_internal::AsStdView;
using http_internal::BuildRequest;
using http_internal::DescribeFailure;
using http_internal::DescriptorShare;
using http_internal::DropWaitingInput;
using http_internal::ErrorStatus;
using http_internal::IgnoreSigPipeOnce;
using http_internal::LocalPort;
using http_internal::OpenListener;
using http_internal::SendErrorAnswer;
using http_internal::SendUnavailableAnswer;
using http_internal::TClientInput;
using http_internal::TClock;
using http_internal::TFailure;
using http_internal::TReadOutcome;
using http_internal::TRequestReader;
using http_internal::TSocketSink;
using http_internal::WaitReadable;
using http_internal::WithoutQuery;

THTTPServer::~THTTPServer() {
  const int fd = listenFd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (lingerer_) lingerer_->Close();
}

void THTTPServer::Activate() {
  // Throws std::bad_weak_ptr unless the server is shared-owned.
  std::shared_ptr<THTTPServer> self = shared_from_this();
  IgnoreSigPipeOnce();
  // Set once and kept: connections of an earlier run may still use it.
  if (!lingerer_) lingerer_ = TLingerer::Start();
  TFile listener = OpenListener(port_, readTimeout_);
  boundPort_ = LocalPort(listener.Fd());
  const std::shared_ptr<TParker> parker = TParker::Start();
  const auto source = std::make_shared<TAcceptSource>(std::move(self), listener.Fd(), parker);
  {
    std::lock_guard lock(listenMutex_);
    listenFd_ = listener.Release();
  }
  try {
    TConnectionThreadPool pool(source, TConnectionThreadPool::kDefaultStackBytes,
                               std::min(DescriptorShare(), kMaxWaitingThreads), maxThreads_);
    stopRequested_.wait(false);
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
  std::lock_guard lock(listenMutex_);
  stopRequested_ = true;
  stopRequested_.notify_all();
  const int fd = listenFd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes every blocked accept
}

void THTTPServer::CloseListener() {
  std::lock_guard lock(listenMutex_);
  const int fd = listenFd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  stopRequested_ = false;
}

THTTPServer::THTTPServer()
    : shortageLog_([this](const std::string& message) { WriteErrorLog("Request", message); }) {}

void THTTPServer::WriteErrorLog(const std::string& section, const std::string& message) {
  WriteLog("Error", section, message);
}

bool THTTPServer::WaitUntilIdle(std::chrono::steady_clock::time_point deadline) const {
  // Polled: this runs once, at the stop, and a condition variable would
  // cost every connection a lock.
  constexpr std::chrono::milliseconds kPollInterval{10};
  while (serving_.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

void THTTPServer::ServeAndFinish(TParked connection, TParker& parker) {
  serving_.fetch_add(1);
  struct TServingCount {
    std::atomic<int>& Count;
    ~TServingCount() { Count.fetch_sub(1); }
  } servingCount{serving_};
  const int fd = connection.Socket.Fd();
  TClosing closing = TClosing::IfMoreInput;
  std::chrono::milliseconds idleLeft = kKeepAliveIdle;
  try {
    closing = ServeConnection(fd, connection.Address, connection.Served);
    while (WorthStaying(closing, parker)) {
      const TStay stay = StayForNextRequest(fd);
      if (stay != TStay::Input) {
        if (stay == TStay::TimedOut) idleLeft -= kStayTime;
        break;
      }
      closing = ServeConnection(fd, connection.Address, connection.Served);
    }
  } catch (...) {
    // A failing handler or a client gone away: nothing more is sent.
    closing = TClosing::IfMoreInput;
  }
  // An idle kept connection waits for its next request without a thread.
  const bool parking = closing == TClosing::Park || closing == TClosing::ParkAfterLargeFile;
  if (parking && parker.Park(connection, idleLeft)) return;
  ::shutdown(fd, SHUT_WR);
  if (closing == TClosing::AtOnce || parking) return;
  // Closing at once costs the descriptor no longer than the answer took,
  // which is what keeps the open descriptors near the connections in
  // progress. Only a client that is still sending needs the linger.
  const TClientInput input = DropWaitingInput(fd);
  if (input == TClientInput::Ended) return;
  if (input == TClientInput::Quiet && closing == TClosing::IfMoreInput) return;
  lingerer_->Add(std::move(connection.Socket));
}

THTTPServer::TClosing THTTPServer::ServeConnection(int fd, const std::string& remoteAddress,
                                                   int& served) {
  // Without the Nagle delay a kept connection's answers, each pushed whole,
  // never wait for the client's delayed acknowledgement.
  if (keepAlive_ && served == 0) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  // The send timeout came with the socket from the listening socket.
  TSocketSink sink(fd, keepAlive_);
  TRequestReader reader(fd, readTimeout_, maxBodyBytes_);
  for (bool first = true;; first = false) {
    // The client has sent something when the connection comes here; after
    // that, a request not begun in the bytes read ahead is waited for by
    // the caller.
    if (!first && !reader.ReadPastTheRequest()) {
      return sink.EndedWithLargeFile() ? TClosing::ParkAfterLargeFile : TClosing::Park;
    }
    const TReadOutcome outcome = reader.Read(sink);
    if (outcome == TReadOutcome::TimedOut || outcome == TReadOutcome::Closed) {
      return TClosing::AtOnce;
    }
    if (outcome != TReadOutcome::Complete) {
      SendErrorAnswer(sink, ErrorStatus(outcome), keepAlive_);
      sink.Flush();
      return TClosing::Linger;  // answered before the request was read to its end
    }
    ++served;
    const bool last =
        !keepAlive_ || served == kMaxKeptRequests || !reader.ClientKeepsOpen() || Stopping();
    auto& message = reader.Message();
    const std::string url(AsStdView(message.target()));
    const bool headOnly = EqualsNoCase(AsStdView(message.method_string()), "HEAD");
    // HTTP/1.0 has no chunked bodies.
    const bool readsChunks = message.version() >= 11;
    const bool goesOn = ServeRequest(sink, url, headOnly, ConnectionUse(last), readsChunks,
                                     [&] { return BuildRequest(message, remoteAddress); });
    sink.Flush();
    if (!goesOn || last) {
      return reader.ReadPastTheRequest() ? TClosing::Linger : TClosing::IfMoreInput;
    }
    reader.Next();
  }
}

bool THTTPServer::WorthStaying(TClosing closing, const TParker& parker) const {
  if (closing == TClosing::Park) return true;
  // A client takes a large file at its own pace, and among many clients
  // that pace is slow: the stay would mostly end without a request, and the
  // thread wake for nothing. Only while few connections are parked is the
  // next request likely to come within it.
  return closing == TClosing::ParkAfterLargeFile && parker.WatchedCount() < StayingLimit();
}

size_t THTTPServer::StayingLimit() const { return std::min(kMaxStayingThreads, maxThreads_ / 2); }

THTTPServer::TStay THTTPServer::StayForNextRequest(int fd) {
  const size_t allowed = StayingLimit();
  if (staying_.fetch_add(1) >= allowed) {
    staying_.fetch_sub(1);
    return TStay::NoRoom;
  }
  const bool ready = WaitReadable(fd, TClock::now() + kStayTime);
  staying_.fetch_sub(1);
  return ready ? TStay::Input : TStay::TimedOut;
}

TConnectionUse THTTPServer::ConnectionUse(bool last) const {
  if (!keepAlive_) return TConnectionUse::Single;
  return last ? TConnectionUse::LastOnOpen : TConnectionUse::KeepOpen;
}

bool THTTPServer::ServeRequest(TResponseSink& sink, const std::string& url, bool headOnly,
                               TConnectionUse use, bool clientReadsChunks,
                               const std::function<THTTPRequest()>& buildRequest) {
  THTTPResponse response(&sink, headOnly);
  response.SetConnectionUse(use, clientReadsChunks);
  try {
    THTTPRequest request = buildRequest();
    HandleRequest(request, response);
    if (!response.Sent()) response.Send();
    shortageLog_.Succeeded();
    // A body that went out without a length ends with the connection.
    return response.ConnectionUse() == use;
  } catch (...) {
    return AnswerFailedRequest(sink, headOnly, response.Sent(), url);
  }
}

bool THTTPServer::AnswerFailedRequest(TResponseSink& sink, bool headOnly, bool sent,
                                      const std::string& url) {
  const TFailure failure = DescribeFailure(std::current_exception());
  const std::string text = WithoutQuery(failure.Text, url);
  if (failure.Shortage && !sent) {
    SendUnavailableAnswer(sink, headOnly, keepAlive_);
    shortageLog_.Failed("Service Unavailable: " + text);
    return false;
  }
  try {
    WriteErrorLog("Request", "Failed " + url.substr(0, url.find('?')) + ": " + text);
  } catch (...) {
    // Serving goes on whether or not the log can be written.
  }
  // An answer cut off, or none at all: the client can only tell by the end
  // of the connection.
  return false;
}

}  // namespace tesk
