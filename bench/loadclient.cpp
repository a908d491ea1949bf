// loadclient: a connect-inclusive HTTP load client that checks every answer
// byte for byte.
//
// Every exchange opens a connection of its own, sends one GET, reads until the
// server closes and is timed from before the connect to the end of the answer.
// --concurrency exchanges are in flight at any time, spread over --threads
// event loops, until --duration seconds or --requests exchanges are done.
//
// One reference exchange before the load fixes the expected answer: its status
// line must be "HTTP/1.1 200 OK" (or the --expect-status one), its Content-Length the size of the
// --expect-body file and its body that file's bytes. Every answer under load
// must then repeat the reference head line for line (header lines named by
// --ignore-header left out on both sides, for servers that send a Date) and
// its body byte for byte, and nothing may follow. An answer
// "HTTP/1.1 503 Service Unavailable" with a well-formed head and no body is
// counted apart as unavailable. Everything else is a bad answer and printed
// with its timing and what arrived:
//   empty    the connection ended (closed or reset) before the first byte
//   cut      a true prefix of the expected answer arrived, then the end
//   wrong    other bytes (another status, a changed header, a changed body,
//            bytes after the answer)
//   timeout  no end within --timeout seconds
//   connect  the connection could not be made
//
// --watch-pid samples that process (the server) every 10 ms and prints its
// descriptors (before the load, the peak, and once the load is over) and its
// peak thread count; --watch-kinds adds, four times a second, its descriptors
// by kind: sockets by TCP state, files by extension, epoll and eventfd. Given
// --watch-pid without --port, it only watches, until SIGINT or SIGTERM.
//
// The last line is "summary" followed by key=value pairs, for scripts.
// Exit status: 0 when every answer was whole or unavailable, 1 when any was
// bad, 2 on a usage error or a failed reference exchange.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr std::string_view kUnavailableStatus = "HTTP/1.1 503 Service Unavailable";
constexpr size_t kHeadLimit = 64 * 1024;
constexpr size_t kShownBytes = 160;
constexpr size_t kReceiveChunk = 64 * 1024;
constexpr std::chrono::milliseconds kKindsInterval{250};
constexpr int kReferenceAttempts = 10;

double MillisecondsBetween(TClock::time_point From, TClock::time_point To) {
  return std::chrono::duration<double, std::milli>(To - From).count();
}

bool EqualsIgnoreCase(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::tolower(static_cast<unsigned char>(X)) ==
                  std::tolower(static_cast<unsigned char>(Y));
         });
}

// Bytes as printable text: control and non-ASCII bytes as \r, \n or \xHH.
std::string Printable(std::string_view Bytes) {
  std::string text;
  for (const char c : Bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (byte < 0x20 || byte >= 0x7f || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    } else {
      text += c;
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// Options.

struct TOptions {
  std::string Host = "127.0.0.1";
  uint16_t Port = 0;
  std::string Path = "/";
  std::vector<std::string> Headers;
  std::string ExpectBodyFile;
  std::string ExpectStatus = "200 OK";  // of the reference answer
  std::vector<std::string> IgnoredHeaders;
  int Concurrency = 16;
  int Threads = 2;
  double DurationSeconds = 10;
  uint64_t Requests = 0;  // 0: no limit
  double TimeoutSeconds = 10;
  int ReportBad = 20;
  int WatchPid = 0;
  bool WatchKinds = false;
  double SettleSeconds = 3;
};

const char* kUsage =
    "usage: loadclient --port PORT --path PATH --expect-body FILE [--host IP]\n"
    "  [--expect-status '404 Not Found'] [--header 'Name: value']...\n"
    "  [--ignore-header NAME]... [--concurrency N]\n"
    "  [--threads N] [--duration SECONDS] [--requests N] [--timeout SECONDS]\n"
    "  [--report-bad N] [--watch-pid PID [--watch-kinds] [--settle SECONDS]]\n"
    "   or: loadclient --watch-pid PID [--watch-kinds]   (samples until SIGINT or SIGTERM)\n";

bool ParseOptions(int argc, char** argv, TOptions& Options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--watch-kinds") {
      Options.WatchKinds = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (name == "--host") {
      Options.Host = value;
    } else if (name == "--port") {
      Options.Port = static_cast<uint16_t>(std::stoi(value));
    } else if (name == "--path") {
      Options.Path = value;
    } else if (name == "--header") {
      Options.Headers.push_back(value);
    } else if (name == "--expect-body") {
      Options.ExpectBodyFile = value;
    } else if (name == "--expect-status") {
      Options.ExpectStatus = value;
    } else if (name == "--ignore-header") {
      Options.IgnoredHeaders.push_back(value);
    } else if (name == "--concurrency") {
      Options.Concurrency = std::max(1, std::stoi(value));
    } else if (name == "--threads") {
      Options.Threads = std::max(1, std::stoi(value));
    } else if (name == "--duration") {
      Options.DurationSeconds = std::stod(value);
    } else if (name == "--requests") {
      Options.Requests = std::stoull(value);
    } else if (name == "--timeout") {
      Options.TimeoutSeconds = std::stod(value);
    } else if (name == "--report-bad") {
      Options.ReportBad = std::stoi(value);
    } else if (name == "--watch-pid") {
      Options.WatchPid = std::stoi(value);
    } else if (name == "--settle") {
      Options.SettleSeconds = std::stod(value);
    } else {
      return false;
    }
  }
  Options.Threads = std::min(Options.Threads, Options.Concurrency);
  // Without a port only the watcher runs.
  if (Options.Port == 0) return Options.WatchPid > 0;
  return !Options.ExpectBodyFile.empty();
}

std::string RequestText(const TOptions& Options) {
  std::string text = "GET " + Options.Path + " HTTP/1.1\r\nHost: " + Options.Host + ":" +
                     std::to_string(Options.Port) + "\r\nConnection: close\r\n";
  for (const std::string& header : Options.Headers) text += header + "\r\n";
  return text + "\r\n";
}

// ---------------------------------------------------------------------------
// Checking answers.

// The head split into its lines up to the empty line that ends it, without
// the ignored header lines.
std::vector<std::string> HeadLines(std::string_view Head, const std::vector<std::string>& Ignored) {
  std::vector<std::string> lines;
  while (!Head.empty()) {
    const size_t end = std::min(Head.find("\r\n"), Head.size());
    const std::string_view line = Head.substr(0, end);
    Head.remove_prefix(std::min(end + 2, Head.size()));
    if (line.empty()) break;  // the empty line that ends the head
    const std::string_view name = line.substr(0, line.find(':'));
    const bool ignored = std::any_of(Ignored.begin(), Ignored.end(), [&](const std::string& N) {
      return !lines.empty() && EqualsIgnoreCase(name, N);
    });
    if (!ignored) lines.emplace_back(line);
  }
  return lines;
}

// The value of the header Name in HeadLines, if there is one.
std::optional<std::string> HeaderValue(const std::vector<std::string>& Lines,
                                       std::string_view Name) {
  for (size_t i = 1; i < Lines.size(); ++i) {
    const size_t colon = Lines[i].find(':');
    if (colon == std::string::npos || !EqualsIgnoreCase(Lines[i].substr(0, colon), Name)) continue;
    const size_t start = Lines[i].find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? "" : Lines[i].substr(start);
  }
  return std::nullopt;
}

// The answer every exchange must repeat.
struct TExpected {
  std::string Head;  // up to and including the empty line
  std::vector<std::string> HeadLines;
  std::string Body;
  std::vector<std::string> IgnoredHeaders;
};

enum class TVerdict { Whole, Unavailable, Empty, Cut, Wrong, Timeout, Connect };
constexpr const char* kVerdictNames[] = {"whole", "unavailable", "empty",  "cut",
                                         "wrong", "timeout",     "connect"};
constexpr size_t kVerdictCount = std::size(kVerdictNames);

bool IsBad(TVerdict Verdict) {
  return Verdict != TVerdict::Whole && Verdict != TVerdict::Unavailable;
}

// How an exchange ended.
enum class TEnd { Closed, Reset, TimedOut, ConnectFailed };

// What one exchange received: the head kept whole (up to kHeadLimit), the
// body compared with the expected body as it arrives.
class TAnswer {
 public:
  void Add(std::string_view Bytes, const TExpected& Expected) {
    total_ += Bytes.size();
    if (!headDone_) {
      const size_t before = head_.size();
      head_.append(Bytes.substr(0, kHeadLimit - std::min(kHeadLimit, head_.size())));
      const size_t end = head_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      headDone_ = true;
      head_.resize(end + 4);
      Bytes.remove_prefix(std::min(Bytes.size(), head_.size() - before));
    }
    AddBody(Bytes, Expected.Body);
  }

  uint64_t Total() const { return total_; }

  TVerdict Judge(const TExpected& Expected, TEnd End) const {
    if (End == TEnd::ConnectFailed) return TVerdict::Connect;
    if (End == TEnd::TimedOut) return TVerdict::Timeout;
    if (total_ == 0) return TVerdict::Empty;
    if (!headDone_) {
      return Expected.Head.compare(0, head_.size(), head_) == 0 ? TVerdict::Cut : TVerdict::Wrong;
    }
    const std::vector<std::string> lines = HeadLines(head_, Expected.IgnoredHeaders);
    if (lines == Expected.HeadLines) {
      if (mismatchAt_ >= 0) return TVerdict::Wrong;
      return body_ == Expected.Body.size() ? TVerdict::Whole : TVerdict::Cut;
    }
    return IsUnavailable(lines) ? TVerdict::Unavailable : TVerdict::Wrong;
  }

  // What arrived, for the report of a bad answer.
  std::string Describe(const TExpected& Expected) const {
    std::string text = std::to_string(total_) + " bytes";
    if (headDone_) {
      text += " (head " + std::to_string(head_.size()) + ", body " + std::to_string(body_) +
              " of " + std::to_string(Expected.Body.size());
      if (mismatchAt_ >= 0) text += ", first wrong body byte at " + std::to_string(mismatchAt_);
      text += ")";
    }
    if (total_ > 0) text += ": \"" + Printable(head_.substr(0, kShownBytes)) + "\"";
    return text;
  }

 private:
  void AddBody(std::string_view Bytes, const std::string& Expected) {
    if (Bytes.empty()) return;
    if (mismatchAt_ < 0) {
      const size_t comparable = body_ < Expected.size() ? Expected.size() - body_ : 0;
      const size_t compared = std::min(comparable, Bytes.size());
      const auto got = std::mismatch(Bytes.begin(), Bytes.begin() + compared,
                                     Expected.begin() + static_cast<ptrdiff_t>(body_))
                           .first;
      if (got != Bytes.begin() + compared) {
        mismatchAt_ = static_cast<int64_t>(body_) + (got - Bytes.begin());
      } else if (compared < Bytes.size()) {
        mismatchAt_ = static_cast<int64_t>(body_ + compared);  // bytes after the body
      }
    }
    body_ += Bytes.size();
  }

  bool IsUnavailable(const std::vector<std::string>& Lines) const {
    if (Lines.empty() || Lines[0] != kUnavailableStatus || body_ != 0) return false;
    for (size_t i = 1; i < Lines.size(); ++i) {
      if (Lines[i].find(':') == std::string::npos) return false;
    }
    const std::optional<std::string> length = HeaderValue(Lines, "Content-Length");
    return !length || *length == "0";
  }

  std::string head_;
  bool headDone_ = false;
  uint64_t total_ = 0;
  uint64_t body_ = 0;
  int64_t mismatchAt_ = -1;  // body offset of the first unexpected byte
};

// ---------------------------------------------------------------------------
// Sockets.

class TSocket {
 public:
  TSocket() = default;
  explicit TSocket(int Fd) : fd_(Fd) {}
  TSocket(TSocket&& Other) noexcept : fd_(std::exchange(Other.fd_, -1)) {}
  TSocket& operator=(TSocket&& Other) noexcept {
    if (this != &Other) {
      Close();
      fd_ = std::exchange(Other.fd_, -1);
    }
    return *this;
  }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  ~TSocket() { Close(); }

  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

bool SendAll(int Fd, std::string_view Bytes) {
  while (!Bytes.empty()) {
    const ssize_t sent = ::send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    Bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// One blocking exchange: the whole answer, or nothing when it fails.
std::optional<std::string> FetchOnce(const sockaddr_in& Address, const std::string& Request) {
  TSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{10, 0};
  ::setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0 ||
      !SendAll(socket.Fd(), Request)) {
    return std::nullopt;
  }
  std::string answer;
  char buffer[kReceiveChunk];
  ssize_t got;
  while ((got = ::recv(socket.Fd(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, got);
  if (got < 0) return std::nullopt;
  return answer;
}

// The expected answer from a reference exchange; an error text when the
// reference is not the expected body under status 200. A server short of
// resources may answer 503 for a moment: the reference is tried a few times.
std::optional<TExpected> FetchExpected(const sockaddr_in& Address, const TOptions& Options,
                                       std::string& Error) {
  std::ifstream file(Options.ExpectBodyFile, std::ios::binary);
  if (!file) {
    Error = "cannot read " + Options.ExpectBodyFile;
    return std::nullopt;
  }
  TExpected expected;
  expected.Body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  expected.IgnoredHeaders = Options.IgnoredHeaders;
  for (int attempt = 0; attempt < kReferenceAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::optional<std::string> answer = FetchOnce(Address, RequestText(Options));
    const size_t end = answer ? answer->find("\r\n\r\n") : std::string::npos;
    if (end == std::string::npos) {
      Error = "no answer to the reference request";
      continue;
    }
    expected.Head = answer->substr(0, end + 4);
    expected.HeadLines = HeadLines(expected.Head, expected.IgnoredHeaders);
    if (!expected.HeadLines.empty() &&
        expected.HeadLines[0] == "HTTP/1.1 " + Options.ExpectStatus &&
        HeaderValue(expected.HeadLines, "Content-Length") == std::to_string(expected.Body.size()) &&
        answer->compare(end + 4, std::string::npos, expected.Body) == 0) {
      return expected;
    }
    Error = "the reference answer is not the expected body: \"" +
            Printable(answer->substr(0, kShownBytes)) + "\"";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The load.

// What every event loop shares.
struct TRun {
  TRun(const TOptions& TheOptions, const TExpected& TheExpected)
      : Options(TheOptions), Expected(TheExpected) {}

  const TOptions& Options;
  const TExpected& Expected;
  sockaddr_in Address{};
  std::string Request;
  TClock::time_point Start;
  TClock::time_point End;
  std::atomic<uint64_t> Started{0};
  std::atomic<int> Reported{0};
  std::mutex OutputMutex;

  // Whether another exchange may begin.
  bool TakeTicket() {
    if (TClock::now() >= End) return false;
    return Options.Requests == 0 || Started.fetch_add(1) < Options.Requests;
  }
};

struct TTally {
  uint64_t Counts[kVerdictCount] = {};
  std::vector<float> LatenciesMs;  // of whole and unavailable answers

  void Merge(const TTally& Other) {
    for (size_t i = 0; i < kVerdictCount; ++i) Counts[i] += Other.Counts[i];
    LatenciesMs.insert(LatenciesMs.end(), Other.LatenciesMs.begin(), Other.LatenciesMs.end());
  }
};

// One event loop with its share of the connections in flight.
class TLoop {
 public:
  TLoop(TRun& Run, int Slots) : run_(Run), slots_(static_cast<size_t>(Slots)) {}

  TTally Go();

 private:
  struct TSlot {
    TSocket Socket;
    bool Busy = false;
    bool Connecting = false;
    TClock::time_point Began;
    TClock::time_point Connected;
    TClock::time_point FirstByte;
    TAnswer Answer;
  };

  // Starts an exchange in the free slot Index; false when the load is over.
  bool Begin(size_t Index);
  void BeginInFreeSlots();
  void OnEvent(size_t Index, uint32_t Events);
  void OnConnected(size_t Index);
  void Receive(size_t Index);
  void Finish(size_t Index, TEnd End, int Error = 0);
  void FinishTimedOut();
  void Report(const TSlot& Slot, TVerdict Verdict, TEnd End, int Error);
  void Watch(int Fd, size_t Index, uint32_t Events, int Operation);

  TRun& run_;
  std::vector<TSlot> slots_;
  TSocket epoll_;
  size_t busy_ = 0;
  std::vector<size_t> free_;  // slots whose exchange has ended
  bool over_ = false;         // no more exchanges begin
  TTally tally_;
  std::vector<char> buffer_ = std::vector<char>(kReceiveChunk);
};

TTally TLoop::Go() {
  epoll_ = TSocket(::epoll_create1(EPOLL_CLOEXEC));
  for (size_t i = 0; i < slots_.size(); ++i) free_.push_back(i);
  BeginInFreeSlots();
  epoll_event events[64];
  TClock::time_point lastScan = TClock::now();
  while (busy_ > 0) {
    const int ready = ::epoll_wait(epoll_.Fd(), events, 64, 50);
    for (int i = 0; i < ready; ++i) OnEvent(events[i].data.u32, events[i].events);
    if (TClock::now() - lastScan >= std::chrono::milliseconds(50)) {
      FinishTimedOut();
      lastScan = TClock::now();
    }
    BeginInFreeSlots();
  }
  return std::move(tally_);
}

void TLoop::BeginInFreeSlots() {
  while (!over_ && !free_.empty()) {
    const size_t index = free_.back();
    free_.pop_back();
    if (!Begin(index)) {
      free_.push_back(index);
      over_ = true;
    }
  }
}

void TLoop::Watch(int Fd, size_t Index, uint32_t Events, int Operation) {
  epoll_event event{};
  event.events = Events;
  event.data.u32 = static_cast<uint32_t>(Index);
  ::epoll_ctl(epoll_.Fd(), Operation, Fd, &event);
}

bool TLoop::Begin(size_t Index) {
  if (!run_.TakeTicket()) return false;
  TSlot& slot = slots_[Index];
  slot = TSlot{};
  slot.Busy = true;
  ++busy_;
  slot.Began = TClock::now();
  slot.Socket = TSocket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (slot.Socket.Fd() < 0) {
    std::perror("loadclient: socket");
    std::exit(2);
  }
  const int result = ::connect(slot.Socket.Fd(), reinterpret_cast<const sockaddr*>(&run_.Address),
                               sizeof run_.Address);
  slot.Connecting = true;
  if (result != 0 && errno != EINPROGRESS) {
    Finish(Index, TEnd::ConnectFailed, errno);
  } else {
    Watch(slot.Socket.Fd(), Index, EPOLLOUT, EPOLL_CTL_ADD);
  }
  return true;
}

void TLoop::OnEvent(size_t Index, uint32_t Events) {
  TSlot& slot = slots_[Index];
  if (!slot.Busy) return;
  if (slot.Connecting) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(slot.Socket.Fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return Finish(Index, TEnd::ConnectFailed, error);
    if (Events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) OnConnected(Index);
    return;
  }
  Receive(Index);
}

void TLoop::OnConnected(size_t Index) {
  TSlot& slot = slots_[Index];
  slot.Connecting = false;
  slot.Connected = TClock::now();
  // The request is small: the fresh socket's buffer takes it whole.
  if (!SendAll(slot.Socket.Fd(), run_.Request)) return Finish(Index, TEnd::Reset, errno);
  Watch(slot.Socket.Fd(), Index, EPOLLIN, EPOLL_CTL_MOD);
}

void TLoop::Receive(size_t Index) {
  TSlot& slot = slots_[Index];
  for (;;) {
    const ssize_t got = ::recv(slot.Socket.Fd(), buffer_.data(), buffer_.size(), 0);
    if (got > 0) {
      if (slot.Answer.Total() == 0) slot.FirstByte = TClock::now();
      slot.Answer.Add(std::string_view(buffer_.data(), static_cast<size_t>(got)), run_.Expected);
      continue;
    }
    if (got == 0) return Finish(Index, TEnd::Closed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Finish(Index, TEnd::Reset, errno);
    return;
  }
}

void TLoop::FinishTimedOut() {
  const auto limit = std::chrono::duration<double>(run_.Options.TimeoutSeconds);
  const TClock::time_point now = TClock::now();
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].Busy && now - slots_[i].Began > limit) Finish(i, TEnd::TimedOut);
  }
}

void TLoop::Finish(size_t Index, TEnd End, int Error) {
  TSlot& slot = slots_[Index];
  const TVerdict verdict = slot.Answer.Judge(run_.Expected, End);
  ++tally_.Counts[static_cast<size_t>(verdict)];
  if (IsBad(verdict)) {
    Report(slot, verdict, End, Error);
  } else {
    tally_.LatenciesMs.push_back(
        static_cast<float>(MillisecondsBetween(slot.Began, TClock::now())));
  }
  slot.Socket.Close();
  slot.Busy = false;
  --busy_;
  free_.push_back(Index);
}

void TLoop::Report(const TSlot& Slot, TVerdict Verdict, TEnd End, int Error) {
  if (run_.Reported.fetch_add(1) >= run_.Options.ReportBad) return;
  const TClock::time_point now = TClock::now();
  std::ostringstream line;
  line.setf(std::ios::fixed);
  line.precision(2);
  line << "bad " << kVerdictNames[static_cast<size_t>(Verdict)] << " at "
       << MillisecondsBetween(run_.Start, Slot.Began) / 1000 << " s: ";
  if (Slot.Connected != TClock::time_point{}) {
    line << "connected after " << MillisecondsBetween(Slot.Began, Slot.Connected) << " ms, ";
  }
  if (Slot.Answer.Total() > 0) {
    line << "first byte after " << MillisecondsBetween(Slot.Began, Slot.FirstByte) << " ms, ";
  }
  static constexpr const char* kEndNames[] = {"closed", "reset", "timed out", "connect failed"};
  line << kEndNames[static_cast<size_t>(End)] << " after " << MillisecondsBetween(Slot.Began, now)
       << " ms";
  if (Error != 0) line << " (" << std::strerror(Error) << ")";
  line << "; got " << Slot.Answer.Describe(run_.Expected);
  std::lock_guard lock(run_.OutputMutex);
  std::printf("%s\n", line.str().c_str());
}

// ---------------------------------------------------------------------------
// Watching the server process.

size_t CountDescriptors(int Pid) {
  const std::string path = "/proc/" + std::to_string(Pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

size_t CountThreads(int Pid) {
  std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// TCP state names by the state number of /proc/net/tcp.
std::map<std::string, std::string> SocketStates(int Pid) {
  static constexpr const char* kStates[] = {"?",          "established", "syn-sent",  "syn-recv",
                                            "fin-wait1",  "fin-wait2",   "time-wait", "close",
                                            "close-wait", "last-ack",    "listen",    "closing"};
  std::map<std::string, std::string> states;  // inode -> state
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream file("/proc/" + std::to_string(Pid) + "/net/" + table);
    std::string line;
    std::getline(file, line);  // the title line
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const unsigned long number = std::strtoul(state.c_str(), nullptr, 16);
      states[inode] = kStates[number < std::size(kStates) ? number : 0];
    }
  }
  return states;
}

// The process's descriptors by kind: "socket <tcp state>", "file .<ext>", ...
// A socket that is not in the TCP table counts as "socket ended": its
// connection is over on both sides (or it closed while the table was read:
// the descriptors are listed first, so that none opened meanwhile is missed),
// but its descriptor is still open.
std::map<std::string, size_t> DescriptorKinds(int Pid) {
  std::map<std::string, size_t> kinds;
  std::vector<std::string> socketInodes;
  const std::string directory = "/proc/" + std::to_string(Pid) + "/fd/";
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return kinds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[512];
    const ssize_t length =
        ::readlink((directory + entry->d_name).c_str(), target, sizeof target - 1);
    if (length < 0) continue;
    const std::string link(target, static_cast<size_t>(length));
    if (link.rfind("socket:[", 0) == 0) {
      socketInodes.push_back(link.substr(8, link.size() - 9));
    } else if (link.rfind("anon_inode:", 0) == 0) {
      ++kinds[link.substr(11)];
    } else if (link.rfind("pipe:", 0) == 0) {
      ++kinds["pipe"];
    } else {
      const size_t slash = link.rfind('/');
      const size_t dot = link.rfind('.');
      ++kinds[dot != std::string::npos && dot > slash ? "file " + link.substr(dot) : "file"];
    }
  }
  ::closedir(dir);
  const std::map<std::string, std::string> states = SocketStates(Pid);
  for (const std::string& inode : socketInodes) {
    const auto state = states.find(inode);
    ++kinds["socket " + (state == states.end() ? std::string("ended") : state->second)];
  }
  return kinds;
}

std::string KindsText(const std::map<std::string, size_t>& Kinds) {
  std::string text;
  for (const auto& [kind, count] : Kinds) {
    text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  }
  return text;
}

// Samples the server's descriptors and threads while the load runs.
class TWatcher {
 public:
  TWatcher(int Pid, bool Kinds, TClock::time_point Start)
      : pid_(Pid), kinds_(Kinds), start_(Start) {
    before_ = CountDescriptors(pid_);
    thread_ = std::thread([this] { Sample(); });
  }
  TWatcher(const TWatcher&) = delete;
  TWatcher& operator=(const TWatcher&) = delete;
  ~TWatcher() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  size_t Before() const { return before_; }
  size_t PeakDescriptors() const { return peakDescriptors_; }
  size_t PeakThreads() const { return peakThreads_; }
  const std::map<std::string, size_t>& PeakKinds() const { return peakKinds_; }

 private:
  void Sample() {
    TClock::time_point nextKinds = start_;
    while (!stop_) {
      peakDescriptors_ = std::max(peakDescriptors_, CountDescriptors(pid_));
      peakThreads_ = std::max(peakThreads_, CountThreads(pid_));
      if (kinds_ && TClock::now() >= nextKinds) {
        SampleKinds();
        nextKinds += kKindsInterval;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void SampleKinds() {
    const std::map<std::string, size_t> kinds = DescriptorKinds(pid_);
    for (const auto& [kind, count] : kinds) peakKinds_[kind] = std::max(peakKinds_[kind], count);
    std::printf("descriptors at %.1f s: %s\n", MillisecondsBetween(start_, TClock::now()) / 1000,
                KindsText(kinds).c_str());
  }

  const int pid_;
  const bool kinds_;
  const TClock::time_point start_;
  size_t before_ = 0;
  size_t peakDescriptors_ = 0;
  size_t peakThreads_ = 0;
  std::map<std::string, size_t> peakKinds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The server's descriptor count once it has settled after the load: when it
// is back at Idle, or when Limit has passed.
size_t SettledDescriptors(int Pid, size_t Idle, double Limit) {
  const TClock::time_point end = TClock::now() + std::chrono::duration_cast<TClock::duration>(
                                                     std::chrono::duration<double>(Limit));
  size_t count = CountDescriptors(Pid);
  while (count > Idle && TClock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = CountDescriptors(Pid);
  }
  return count;
}

double Percentile(std::vector<float>& Sorted, double Fraction) {
  if (Sorted.empty()) return 0;
  const size_t index = std::min(Sorted.size() - 1, static_cast<size_t>(Fraction * Sorted.size()));
  return Sorted[index];
}

// The watcher's figures as summary pairs; waits for the descriptors to settle.
std::string WatchSummary(const TWatcher& Watcher, const TOptions& Options) {
  const size_t after =
      SettledDescriptors(Options.WatchPid, Watcher.Before(), Options.SettleSeconds);
  if (Options.WatchKinds) {
    std::printf("peak descriptors by kind: %s\n", KindsText(Watcher.PeakKinds()).c_str());
  }
  return " fds_before=" + std::to_string(Watcher.Before()) +
         " fds_peak=" + std::to_string(Watcher.PeakDescriptors()) +
         " fds_after=" + std::to_string(after) +
         " threads_peak=" + std::to_string(Watcher.PeakThreads());
}

// Load mode: the exchanges, then the summary. Returns the exit status.
int RunLoad(const TOptions& Options, const sockaddr_in& Address) {
  std::string error;
  const std::optional<TExpected> expected = FetchExpected(Address, Options, error);
  if (!expected) {
    std::fprintf(stderr, "loadclient: %s\n", error.c_str());
    return 2;
  }
  TRun run(Options, *expected);
  run.Address = Address;
  run.Request = RequestText(Options);
  run.Start = TClock::now();
  run.End = run.Start + std::chrono::duration_cast<TClock::duration>(
                            std::chrono::duration<double>(Options.DurationSeconds));
  std::optional<TWatcher> watcher;
  if (Options.WatchPid > 0) watcher.emplace(Options.WatchPid, Options.WatchKinds, run.Start);

  std::vector<TTally> tallies(static_cast<size_t>(Options.Threads));
  std::vector<std::thread> threads;
  for (int i = 0; i < Options.Threads; ++i) {
    const int slots =
        Options.Concurrency / Options.Threads + (i < Options.Concurrency % Options.Threads);
    threads.emplace_back([&run, &tallies, i, slots] { tallies[i] = TLoop(run, slots).Go(); });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = MillisecondsBetween(run.Start, TClock::now()) / 1000;
  if (watcher) watcher->Stop();

  TTally total;
  for (const TTally& tally : tallies) total.Merge(tally);
  std::sort(total.LatenciesMs.begin(), total.LatenciesMs.end());
  uint64_t requests = 0;
  uint64_t bad = 0;
  std::string counts;
  for (size_t i = 0; i < kVerdictCount; ++i) {
    requests += total.Counts[i];
    if (IsBad(static_cast<TVerdict>(i))) bad += total.Counts[i];
    counts += std::string(" ") + kVerdictNames[i] + "=" + std::to_string(total.Counts[i]);
  }
  // Answers that took a second or more, however few: a client notices them.
  const auto slow = total.LatenciesMs.end() -
                    std::lower_bound(total.LatenciesMs.begin(), total.LatenciesMs.end(), 1000.0f);
  char figures[320];
  std::snprintf(figures, sizeof figures,
                " rate=%.0f p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f p999_ms=%.2f max_ms=%.2f"
                " slow_1s=%ld",
                static_cast<double>(requests) / seconds, Percentile(total.LatenciesMs, 0.5),
                Percentile(total.LatenciesMs, 0.9), Percentile(total.LatenciesMs, 0.99),
                Percentile(total.LatenciesMs, 0.999), Percentile(total.LatenciesMs, 1.0),
                static_cast<long>(slow));
  if (run.Reported.load() > Options.ReportBad) {
    std::printf("(%d more bad answers not shown)\n", run.Reported.load() - Options.ReportBad);
  }
  std::string summary =
      "requests=" + std::to_string(requests) + " bad=" + std::to_string(bad) + counts + figures;
  if (watcher) summary += WatchSummary(*watcher, Options);
  std::printf("summary %s\n", summary.c_str());
  return bad == 0 ? 0 : 1;
}

// Watch mode: samples until SIGINT or SIGTERM, then prints the summary.
int RunWatchOnly(const TOptions& Options) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the sampling thread starts, so that it inherits the mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  TWatcher watcher(Options.WatchPid, Options.WatchKinds, TClock::now());
  int number = 0;
  sigwait(&signals, &number);
  watcher.Stop();
  std::printf("summary%s\n", WatchSummary(watcher, Options).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  bool valid = false;
  try {
    valid = ParseOptions(argc, argv, options);
  } catch (const std::exception&) {
    // Reported as a usage error below.
  }
  if (!valid) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (options.Port == 0) return RunWatchOnly(options);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.Port);
  if (::inet_pton(AF_INET, options.Host.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "loadclient: %s is not an IPv4 address\n", options.Host.c_str());
    return 2;
  }
  return RunLoad(options, address);
}
