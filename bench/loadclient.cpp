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

double MillisecondsBetween(TClock::time_point from, TClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// bytes as printable text: control and non-ASCII bytes as \r, \n or \xHH.
std::string Printable(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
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

bool ParseOptions(int argc, char** argv, TOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--watch-kinds") {
      options.WatchKinds = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (name == "--host") {
      options.Host = value;
    } else if (name == "--port") {
      options.Port = static_cast<uint16_t>(std::stoi(value));
    } else if (name == "--path") {
      options.Path = value;
    } else if (name == "--header") {
      options.Headers.push_back(value);
    } else if (name == "--expect-body") {
      options.ExpectBodyFile = value;
    } else if (name == "--expect-status") {
      options.ExpectStatus = value;
    } else if (name == "--ignore-header") {
      options.IgnoredHeaders.push_back(value);
    } else if (name == "--concurrency") {
      options.Concurrency = std::max(1, std::stoi(value));
    } else if (name == "--threads") {
      options.Threads = std::max(1, std::stoi(value));
    } else if (name == "--duration") {
      options.DurationSeconds = std::stod(value);
    } else if (name == "--requests") {
      options.Requests = std::stoull(value);
    } else if (name == "--timeout") {
      options.TimeoutSeconds = std::stod(value);
    } else if (name == "--report-bad") {
      options.ReportBad = std::stoi(value);
    } else if (name == "--watch-pid") {
      options.WatchPid = std::stoi(value);
    } else if (name == "--settle") {
      options.SettleSeconds = std::stod(value);
    } else {
      return false;
    }
  }
  options.Threads = std::min(options.Threads, options.Concurrency);
  // Without a port only the watcher runs.
  if (options.Port == 0) return options.WatchPid > 0;
  return !options.ExpectBodyFile.empty();
}

std::string RequestText(const TOptions& options) {
  std::string text = "GET " + options.Path + " HTTP/1.1\r\nHost: " + options.Host + ":" +
                     std::to_string(options.Port) + "\r\nConnection: close\r\n";
  for (const std::string& header : options.Headers) text += header + "\r\n";
  return text + "\r\n";
}

// ---------------------------------------------------------------------------
// Checking answers.

// The head split into its lines up to the empty line that ends it, without
// the ignored header lines.
std::vector<std::string> HeadLines(std::string_view head, const std::vector<std::string>& ignored) {
  std::vector<std::string> lines;
  while (!head.empty()) {
    const size_t end = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(std::min(end + 2, head.size()));
    if (line.empty()) break;  // the empty line that ends the head
    const std::string_view name = line.substr(0, line.find(':'));
    const bool skipped = std::any_of(ignored.begin(), ignored.end(), [&](const std::string& n) {
      return !lines.empty() && EqualsIgnoreCase(name, n);
    });
    if (!skipped) lines.emplace_back(line);
  }
  return lines;
}

// The value of the header name in HeadLines, if there is one.
std::optional<std::string> HeaderValue(const std::vector<std::string>& lines,
                                       std::string_view name) {
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos || !EqualsIgnoreCase(lines[i].substr(0, colon), name)) continue;
    const size_t start = lines[i].find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? "" : lines[i].substr(start);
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

bool IsBad(TVerdict verdict) {
  return verdict != TVerdict::Whole && verdict != TVerdict::Unavailable;
}

// How an exchange ended.
enum class TEnd { Closed, Reset, TimedOut, ConnectFailed };

// What one exchange received: the head kept whole (up to kHeadLimit), the
// body compared with the expected body as it arrives.
class TAnswer {
 public:
  void Add(std::string_view bytes, const TExpected& expected) {
    total_ += bytes.size();
    if (!headDone_) {
      const size_t before = head_.size();
      head_.append(bytes.substr(0, kHeadLimit - std::min(kHeadLimit, head_.size())));
      const size_t end = head_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      headDone_ = true;
      head_.resize(end + 4);
      bytes.remove_prefix(std::min(bytes.size(), head_.size() - before));
    }
    AddBody(bytes, expected.Body);
  }

  uint64_t Total() const { return total_; }

  TVerdict Judge(const TExpected& expected, TEnd end) const {
    if (end == TEnd::ConnectFailed) return TVerdict::Connect;
    if (end == TEnd::TimedOut) return TVerdict::Timeout;
    if (total_ == 0) return TVerdict::Empty;
    if (!headDone_) {
      return expected.Head.compare(0, head_.size(), head_) == 0 ? TVerdict::Cut : TVerdict::Wrong;
    }
    const std::vector<std::string> lines = HeadLines(head_, expected.IgnoredHeaders);
    if (lines == expected.HeadLines) {
      if (mismatchAt_ >= 0) return TVerdict::Wrong;
      return body_ == expected.Body.size() ? TVerdict::Whole : TVerdict::Cut;
    }
    return IsUnavailable(lines) ? TVerdict::Unavailable : TVerdict::Wrong;
  }

  // What arrived, for the report of a bad answer.
  std::string Describe(const TExpected& expected) const {
    std::string text = std::to_string(total_) + " bytes";
    if (headDone_) {
      text += " (head " + std::to_string(head_.size()) + ", body " + std::to_string(body_) +
              " of " + std::to_string(expected.Body.size());
      if (mismatchAt_ >= 0) text += ", first wrong body byte at " + std::to_string(mismatchAt_);
      text += ")";
    }
    if (total_ > 0) text += ": \"" + Printable(head_.substr(0, kShownBytes)) + "\"";
    return text;
  }

 private:
  void AddBody(std::string_view bytes, const std::string& expected) {
    if (bytes.empty()) return;
    if (mismatchAt_ < 0) {
      const size_t comparable = body_ < expected.size() ? expected.size() - body_ : 0;
      const size_t compared = std::min(comparable, bytes.size());
      const auto got = std::mismatch(bytes.begin(), bytes.begin() + compared,
                                     expected.begin() + static_cast<ptrdiff_t>(body_))
                           .first;
      if (got != bytes.begin() + compared) {
        mismatchAt_ = static_cast<int64_t>(body_) + (got - bytes.begin());
      } else if (compared < bytes.size()) {
        mismatchAt_ = static_cast<int64_t>(body_ + compared);  // bytes after the body
      }
    }
    body_ += bytes.size();
  }

  bool IsUnavailable(const std::vector<std::string>& lines) const {
    if (lines.empty() || lines[0] != kUnavailableStatus || body_ != 0) return false;
    for (size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].find(':') == std::string::npos) return false;
    }
    const std::optional<std::string> length = HeaderValue(lines, "Content-Length");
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
  explicit TSocket(int fd) : fd_(fd) {}
  TSocket(TSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TSocket& operator=(TSocket&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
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

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// One blocking exchange: the whole answer, or nothing when it fails.
std::optional<std::string> FetchOnce(const sockaddr_in& address, const std::string& request) {
  TSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{10, 0};
  ::setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !SendAll(socket.Fd(), request)) {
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
std::optional<TExpected> FetchExpected(const sockaddr_in& address, const TOptions& options,
                                       std::string& error) {
  std::ifstream file(options.ExpectBodyFile, std::ios::binary);
  if (!file) {
    error = "cannot read " + options.ExpectBodyFile;
    return std::nullopt;
  }
  TExpected expected;
  expected.Body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  expected.IgnoredHeaders = options.IgnoredHeaders;
  for (int attempt = 0; attempt < kReferenceAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::optional<std::string> answer = FetchOnce(address, RequestText(options));
    const size_t end = answer ? answer->find("\r\n\r\n") : std::string::npos;
    if (end == std::string::npos) {
      error = "no answer to the reference request";
      continue;
    }
    expected.Head = answer->substr(0, end + 4);
    expected.HeadLines = HeadLines(expected.Head, expected.IgnoredHeaders);
    if (!expected.HeadLines.empty() &&
        expected.HeadLines[0] == "HTTP/1.1 " + options.ExpectStatus &&
        HeaderValue(expected.HeadLines, "Content-Length") == std::to_string(expected.Body.size()) &&
        answer->compare(end + 4, std::string::npos, expected.Body) == 0) {
      return expected;
    }
    error = "the reference answer is not the expected body: \"" +
            Printable(answer->substr(0, kShownBytes)) + "\"";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The load.

// What every event loop shares.
struct TRun {
  TRun(const TOptions& theOptions, const TExpected& theExpected)
      : Options(theOptions), Expected(theExpected) {}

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

  void Merge(const TTally& other) {
    for (size_t i = 0; i < kVerdictCount; ++i) Counts[i] += other.Counts[i];
    LatenciesMs.insert(LatenciesMs.end(), other.LatenciesMs.begin(), other.LatenciesMs.end());
  }
};

// One event loop with its share of the connections in flight.
class TLoop {
 public:
  TLoop(TRun& run, int slots) : run_(run), slots_(static_cast<size_t>(slots)) {}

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

  // Starts an exchange in the free slot index; false when the load is over.
  bool Begin(size_t index);
  void BeginInFreeSlots();
  void OnEvent(size_t index, uint32_t events);
  void OnConnected(size_t index);
  void Receive(size_t index);
  void Finish(size_t index, TEnd end, int error = 0);
  void FinishTimedOut();
  void Report(const TSlot& slot, TVerdict verdict, TEnd end, int error);
  void Watch(int fd, size_t index, uint32_t events, int operation);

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

void TLoop::Watch(int fd, size_t index, uint32_t events, int operation) {
  epoll_event event{};
  event.events = events;
  event.data.u32 = static_cast<uint32_t>(index);
  ::epoll_ctl(epoll_.Fd(), operation, fd, &event);
}

bool TLoop::Begin(size_t index) {
  if (!run_.TakeTicket()) return false;
  TSlot& slot = slots_[index];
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
    Finish(index, TEnd::ConnectFailed, errno);
  } else {
    Watch(slot.Socket.Fd(), index, EPOLLOUT, EPOLL_CTL_ADD);
  }
  return true;
}

void TLoop::OnEvent(size_t index, uint32_t events) {
  TSlot& slot = slots_[index];
  if (!slot.Busy) return;
  if (slot.Connecting) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(slot.Socket.Fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return Finish(index, TEnd::ConnectFailed, error);
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) OnConnected(index);
    return;
  }
  Receive(index);
}

void TLoop::OnConnected(size_t index) {
  TSlot& slot = slots_[index];
  slot.Connecting = false;
  slot.Connected = TClock::now();
  // The request is small: the fresh socket's buffer takes it whole.
  if (!SendAll(slot.Socket.Fd(), run_.Request)) return Finish(index, TEnd::Reset, errno);
  Watch(slot.Socket.Fd(), index, EPOLLIN, EPOLL_CTL_MOD);
}

void TLoop::Receive(size_t index) {
  TSlot& slot = slots_[index];
  for (;;) {
    const ssize_t got = ::recv(slot.Socket.Fd(), buffer_.data(), buffer_.size(), 0);
    if (got > 0) {
      if (slot.Answer.Total() == 0) slot.FirstByte = TClock::now();
      slot.Answer.Add(std::string_view(buffer_.data(), static_cast<size_t>(got)), run_.Expected);
      continue;
    }
    if (got == 0) return Finish(index, TEnd::Closed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Finish(index, TEnd::Reset, errno);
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

void TLoop::Finish(size_t index, TEnd end, int error) {
  TSlot& slot = slots_[index];
  const TVerdict verdict = slot.Answer.Judge(run_.Expected, end);
  ++tally_.Counts[static_cast<size_t>(verdict)];
  if (IsBad(verdict)) {
    Report(slot, verdict, end, error);
  } else {
    tally_.LatenciesMs.push_back(
        static_cast<float>(MillisecondsBetween(slot.Began, TClock::now())));
  }
  slot.Socket.Close();
  slot.Busy = false;
  --busy_;
  free_.push_back(index);
}

void TLoop::Report(const TSlot& slot, TVerdict verdict, TEnd end, int error) {
  if (run_.Reported.fetch_add(1) >= run_.Options.ReportBad) return;
  const TClock::time_point now = TClock::now();
  std::ostringstream line;
  line.setf(std::ios::fixed);
  line.precision(2);
  line << "bad " << kVerdictNames[static_cast<size_t>(verdict)] << " at "
       << MillisecondsBetween(run_.Start, slot.Began) / 1000 << " s: ";
  if (slot.Connected != TClock::time_point{}) {
    line << "connected after " << MillisecondsBetween(slot.Began, slot.Connected) << " ms, ";
  }
  if (slot.Answer.Total() > 0) {
    line << "first byte after " << MillisecondsBetween(slot.Began, slot.FirstByte) << " ms, ";
  }
  static constexpr const char* kEndNames[] = {"closed", "reset", "timed out", "connect failed"};
  line << kEndNames[static_cast<size_t>(end)] << " after " << MillisecondsBetween(slot.Began, now)
       << " ms";
  if (error != 0) line << " (" << std::strerror(error) << ")";
  line << "; got " << slot.Answer.Describe(run_.Expected);
  std::lock_guard lock(run_.OutputMutex);
  std::printf("%s\n", line.str().c_str());
}

// ---------------------------------------------------------------------------
// Watching the server process.

size_t CountDescriptors(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

size_t CountThreads(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// TCP state names by the state number of /proc/net/tcp.
std::map<std::string, std::string> SocketStates(int pid) {
  static constexpr const char* kStates[] = {"?",          "established", "syn-sent",  "syn-recv",
                                            "fin-wait1",  "fin-wait2",   "time-wait", "close",
                                            "close-wait", "last-ack",    "listen",    "closing"};
  std::map<std::string, std::string> states;  // inode -> state
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/net/" + table);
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
std::map<std::string, size_t> DescriptorKinds(int pid) {
  std::map<std::string, size_t> kinds;
  std::vector<std::string> socketInodes;
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd/";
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
  const std::map<std::string, std::string> states = SocketStates(pid);
  for (const std::string& inode : socketInodes) {
    const auto state = states.find(inode);
    ++kinds["socket " + (state == states.end() ? std::string("ended") : state->second)];
  }
  return kinds;
}

std::string KindsText(const std::map<std::string, size_t>& kinds) {
  std::string text;
  for (const auto& [kind, count] : kinds) {
    text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  }
  return text;
}

// Samples the server's descriptors and threads while the load runs.
class TWatcher {
 public:
  TWatcher(int pid, bool kinds, TClock::time_point start)
      : pid_(pid), kinds_(kinds), start_(start) {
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
// is back at idle, or when limit has passed.
size_t SettledDescriptors(int pid, size_t idle, double limit) {
  const TClock::time_point end = TClock::now() + std::chrono::duration_cast<TClock::duration>(
                                                     std::chrono::duration<double>(limit));
  size_t count = CountDescriptors(pid);
  while (count > idle && TClock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = CountDescriptors(pid);
  }
  return count;
}

double Percentile(std::vector<float>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * sorted.size()));
  return sorted[index];
}

// The watcher's figures as summary pairs; waits for the descriptors to settle.
std::string WatchSummary(const TWatcher& watcher, const TOptions& options) {
  const size_t after =
      SettledDescriptors(options.WatchPid, watcher.Before(), options.SettleSeconds);
  if (options.WatchKinds) {
    std::printf("peak descriptors by kind: %s\n", KindsText(watcher.PeakKinds()).c_str());
  }
  return " fds_before=" + std::to_string(watcher.Before()) +
         " fds_peak=" + std::to_string(watcher.PeakDescriptors()) +
         " fds_after=" + std::to_string(after) +
         " threads_peak=" + std::to_string(watcher.PeakThreads());
}

// Load mode: the exchanges, then the summary. Returns the exit status.
int RunLoad(const TOptions& options, const sockaddr_in& address) {
  std::string error;
  const std::optional<TExpected> expected = FetchExpected(address, options, error);
  if (!expected) {
    std::fprintf(stderr, "loadclient: %s\n", error.c_str());
    return 2;
  }
  TRun run(options, *expected);
  run.Address = address;
  run.Request = RequestText(options);
  run.Start = TClock::now();
  run.End = run.Start + std::chrono::duration_cast<TClock::duration>(
                            std::chrono::duration<double>(options.DurationSeconds));
  std::optional<TWatcher> watcher;
  if (options.WatchPid > 0) watcher.emplace(options.WatchPid, options.WatchKinds, run.Start);

  std::vector<TTally> tallies(static_cast<size_t>(options.Threads));
  std::vector<std::thread> threads;
  for (int i = 0; i < options.Threads; ++i) {
    const int slots =
        options.Concurrency / options.Threads + (i < options.Concurrency % options.Threads);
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
  if (run.Reported.load() > options.ReportBad) {
    std::printf("(%d more bad answers not shown)\n", run.Reported.load() - options.ReportBad);
  }
  std::string summary =
      "requests=" + std::to_string(requests) + " bad=" + std::to_string(bad) + counts + figures;
  if (watcher) summary += WatchSummary(*watcher, options);
  std::printf("summary %s\n", summary.c_str());
  return bad == 0 ? 0 : 1;
}

// Watch mode: samples until SIGINT or SIGTERM, then prints the summary.
int RunWatchOnly(const TOptions& options) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the sampling thread starts, so that it inherits the mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  TWatcher watcher(options.WatchPid, options.WatchKinds, TClock::now());
  int number = 0;
  sigwait(&signals, &number);
  watcher.Stop();
  std::printf("summary%s\n", WatchSummary(watcher, options).c_str());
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
