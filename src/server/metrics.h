// TServerMetrics: the server's figures for a monitoring system, and their
// text in the Prometheus exposition format (version 0.0.4): requests by
// status class and by route pattern, a latency histogram, body bytes sent,
// sessions created, reloads and database failures, with the connection
// pool's and the process's figures read when the text is made.
//
// Ownership: one object per server (TTeskServer), for the server's life.
// Thread safety: every Count* method runs on any number of threads at once;
// the text is made from a snapshot that may be a few requests behind.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "routes/dispatch.h"

namespace tesk {

// The connection pool's figures at one moment.
struct TPoolFigures {
  size_t Open = 0;
  size_t InUse = 0;
  size_t Waiting = 0;
};

// The process's figures at one moment.
struct TProcessFigures {
  size_t OpenDescriptors = 0;
  size_t Threads = 0;
  int64_t StartTime = 0;  // Unix seconds
};

// The figures of the running process, read from /proc/self; startTime is
// passed through.
TProcessFigures ReadProcessFigures(int64_t startTime);

class TServerMetrics {
 public:
  // Upper bounds of the latency histogram's buckets, in seconds; the last
  // bucket (+Inf) takes the rest.
  static constexpr std::array<double, 11> kLatencyBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                         0.1,   0.25,   0.5,   1,    5};

  // One answered request: its status, the route label (its route's pattern,
  // or what else answered it), the time it took and the body bytes sent.
  void CountRequest(int status, const std::string& route, std::chrono::microseconds duration,
                    uint64_t bodyBytes);
  void CountSessionCreated() { sessions_.fetch_add(1); }
  void CountReload() { reloads_.fetch_add(1); }
  // The database failures of route calls, counted by the routes themselves.
  TDbErrorCounts& DbErrors() { return dbErrors_; }

  // The exposition text; the pool's lines only with pool figures.
  std::string Text(const std::optional<TPoolFigures>& pool, const TProcessFigures& process) const;

 private:
  std::string RequestLines() const;
  std::string LatencyLines() const;
  std::string DatabaseLines(const std::optional<TPoolFigures>& pool) const;

  std::array<std::atomic<uint64_t>, 5> statusClasses_{};  // 1xx to 5xx
  mutable std::mutex routesMutex_;
  std::map<std::string, uint64_t> routes_;  // GUARDED_BY(routesMutex_)
  // Requests per latency bucket, not cumulated; the last is +Inf.
  std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> latency_{};
  std::atomic<uint64_t> latencyMicros_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> sessions_{0};
  std::atomic<uint64_t> reloads_{0};
  TDbErrorCounts dbErrors_;
};

}  // namespace tesk
