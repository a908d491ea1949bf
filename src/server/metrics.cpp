/*
 * Keeps the server's request, latency, byte, session, reload and database counters and renders
 * them as Prometheus text. CountRequest and the other Count methods feed atomics and a
 * mutex-guarded per-route map. Text joins RequestLines, LatencyLines and DatabaseLines with the
 * process figures read from /proc/self. The atomics are loaded one by one, so the figures in one
 * text need not all come from the same instant.
 */
#include "server/metrics.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "util/helputils.h"

namespace tesk {

namespace {

struct TDbErrorLabel {
  TDbErrorKind Kind;
  const char* Label;
};

// The order of this table is the order of the kind lines in the output.
constexpr TDbErrorLabel kDbErrorLabels[] = {
    {TDbErrorKind::Connect, "connect"},
    {TDbErrorKind::PoolTimeout, "pool_timeout"},
    {TDbErrorKind::Read, "read"},
    {TDbErrorKind::Write, "write"},
};

// text as a label value: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text) {
  std::string value;
  for (char c : text) {
    // A line feed gets no backslash here; the next line writes it as the two characters \n. For
    // example, a"b becomes a\"b.
    if (c == '\\' || c == '"') value += '\\';
    value += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return value;
}

// "# HELP" and "# TYPE" lines of a metric family.
std::string Family(const char* name, const char* type, const char* help) {
  return std::string("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

std::string Sample(const std::string& name, uint64_t value) {
  return name + ' ' + std::to_string(value) + '\n';
}

std::string BoundText(double bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", bound);
  return text;
}

size_t CountDirectoryEntries(const char* path) {
  std::error_code error;
  size_t count = 0;
  // An error while opening or stepping ends the loop, and the count reached so far is returned; an
  // unreadable directory gives 0.
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// The "Threads:" figure of /proc/self/status; 0 when it cannot be read.
size_t ThreadCount() {
  try {
    const std::string status = ReadTextFile("/proc/self/status");
    const size_t at = status.find("\nThreads:");
    // The search includes the line feed, so only a line that starts with Threads: matches. The 9
    // skips those nine characters, and stoul skips the blank before the number. A missing number
    // throws, which yields 0.
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 9));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

TProcessFigures ReadProcessFigures(int64_t startTime) {
  // The directory listing holds one descriptor of its own while it runs.
  const size_t entries = CountDirectoryEntries("/proc/self/fd");
  return {entries > 0 ? entries - 1 : 0, ThreadCount(), startTime};
}

void TServerMetrics::CountRequest(int status, const std::string& route,
                                  std::chrono::microseconds duration, uint64_t bodyBytes) {
  // 0/100 clamps to 1 and 612/100 clamps to 5, so status 0 counts as 1xx and anything from 600 up
  // counts as 5xx.
  statusClasses_[std::clamp(status / 100, 1, 5) - 1].fetch_add(1);
  {
    std::lock_guard lock(routesMutex_);
    ++routes_[route];
  }
  const double seconds = static_cast<double>(duration.count()) / 1e6;
  // lower_bound finds the first bound not below the duration, so a value equal to a bound falls in
  // that bucket. 1000 µs lands in bucket 0, 1100 µs in bucket 1, and anything over 5 s in the +Inf
  // bucket at index 11.
  const auto bucket = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds);
  latency_[static_cast<size_t>(bucket - kLatencyBounds.begin())].fetch_add(1);
  // A negative duration adds 0 to the sum but is still counted in bucket 0.
  latencyMicros_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0)));
  bytes_.fetch_add(bodyBytes);
}

std::string TServerMetrics::Text(const std::optional<TPoolFigures>& pool,
                                 const TProcessFigures& process) const {
  std::string text = RequestLines() + LatencyLines();
  text += Family("tesk_response_body_bytes_total", "counter", "Body bytes of the answers sent.") +
          Sample("tesk_response_body_bytes_total", bytes_.load());
  text += Family("tesk_sessions_created_total", "counter", "Sessions issued to clients.") +
          Sample("tesk_sessions_created_total", sessions_.load());
  text += Family("tesk_reloads_total", "counter", "Route reloads done.") +
          Sample("tesk_reloads_total", reloads_.load());
  text += DatabaseLines(pool);
  text += Family("process_open_fds", "gauge", "Open file descriptors.") +
          Sample("process_open_fds", process.OpenDescriptors);
  text += Family("process_threads", "gauge", "Threads of the process.") +
          Sample("process_threads", process.Threads);
  text += Family("process_start_time_seconds", "gauge",
                 "Start time of the process since the Unix epoch in seconds.") +
          "process_start_time_seconds " + std::to_string(process.StartTime) + '\n';
  return text;
}

std::string TServerMetrics::RequestLines() const {
  std::string text =
      Family("tesk_http_requests_total", "counter", "Requests answered, by status class.");
  for (size_t i = 0; i < statusClasses_.size(); ++i) {
    text += Sample("tesk_http_requests_total{code=\"" + std::to_string(i + 1) + "xx\"}",
                   statusClasses_[i].load());
  }
  text += Family("tesk_route_requests_total", "counter",
                 "Requests answered, by route pattern or what else answered them.");
  // Locked only after the status lines are written; the lock is held while the map is written out
  // in its sorted label order.
  std::lock_guard lock(routesMutex_);
  for (const auto& [route, count] : routes_) {
    text += Sample("tesk_route_requests_total{route=\"" + LabelValue(route) + "\"}", count);
  }
  return text;
}

std::string TServerMetrics::LatencyLines() const {
  constexpr const char* kName = "tesk_http_request_duration_seconds";
  std::string text = Family(kName, "histogram", "Time from the request read to its answer sent.");
  uint64_t cumulated = 0;
  for (size_t i = 0; i < latency_.size(); ++i) {
    // Each le line counts every request up to its bound. After the +Inf bucket the running total
    // is the request count used for _count.
    cumulated += latency_[i].load();
    const std::string bound = i < kLatencyBounds.size() ? BoundText(kLatencyBounds[i]) : "+Inf";
    text += Sample(std::string(kName) + "_bucket{le=\"" + bound + "\"}", cumulated);
  }
  char sum[48];
  std::snprintf(sum, sizeof sum, "%.6f", static_cast<double>(latencyMicros_.load()) / 1e6);
  text += std::string(kName) + "_sum " + sum + '\n';
  text += Sample(std::string(kName) + "_count", cumulated);
  return text;
}

std::string TServerMetrics::DatabaseLines(const std::optional<TPoolFigures>& pool) const {
  std::string text =
      Family("tesk_db_errors_total", "counter", "Database failures of route calls, by kind.");
  for (const TDbErrorLabel& row : kDbErrorLabels) {
    text += Sample(std::string("tesk_db_errors_total{kind=\"") + row.Label + "\"}",
                   dbErrors_.Count(row.Kind));
  }
  text += Family("tesk_db_pool_timeouts_total", "counter",
                 "Requests that found no free pooled connection in time.") +
          Sample("tesk_db_pool_timeouts_total", dbErrors_.Count(TDbErrorKind::PoolTimeout));
  if (!pool) return text;
  text += Family("tesk_db_pool_connections", "gauge", "Pooled database connections, by state.") +
          Sample("tesk_db_pool_connections{state=\"open\"}", pool->Open) +
          Sample("tesk_db_pool_connections{state=\"in_use\"}", pool->InUse);
  text += Family("tesk_db_pool_waiting", "gauge", "Requests waiting for a pooled connection.") +
          Sample("tesk_db_pool_waiting", pool->Waiting);
  return text;
}

}  // namespace tesk
