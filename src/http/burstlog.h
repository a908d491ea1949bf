// TBurstLog: reports a failure that tends to come in bursts once per burst.
//
// When descriptors or memory run out, many connections fail within moments
// of each other; one log record says what happened, a thousand would bury it.
// A burst is a series of failures with less than the quiet time between one
// and the next; its first failure is reported. The report is written through
// a writer that may itself fail for the same reason (the log file needs a
// descriptor too): an unwritten report is tried again with each later
// failure of its burst and, once more, with the next success.
//
// Ownership: owns its writer.
// Thread safety: every member may be called from any thread; writes happen
// under the object's lock, one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace tesk {

class TBurstLog {
 public:
  using TClock = std::chrono::steady_clock;
  // Writes one report; throws when it cannot.
  using TWriter = std::function<void(const std::string& message)>;

  static constexpr std::chrono::milliseconds kDefaultQuietTime{1000};

  explicit TBurstLog(TWriter writer, TClock::duration quietTime = kDefaultQuietTime)
      : writer_(std::move(writer)), quietTime_(quietTime) {}
  TBurstLog(const TBurstLog&) = delete;
  TBurstLog& operator=(const TBurstLog&) = delete;

  // A failure: message is reported when it opens a burst.
  void Failed(const std::string& message);

  // A success: writes a report still unwritten (one attempt; it is dropped
  // when that fails too). Costs one atomic load when none is.
  void Succeeded();

 private:
  // Writes pending_; clears it when written. REQUIRES: mutex_ held.
  void TryWritePending();

  const TWriter writer_;
  const TClock::duration quietTime_;
  std::atomic<bool> hasPending_{false};  // mirrors !pending_.empty()
  std::mutex mutex_;
  bool inBurst_ = false;            // GUARDED_BY(mutex_)
  TClock::time_point lastFailure_;  // GUARDED_BY(mutex_)
  std::string pending_;             // GUARDED_BY(mutex_): the burst's unwritten report
};

}  // namespace tesk
