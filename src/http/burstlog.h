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
  using TWriter = std::function<void(const std::string& Message)>;

  static constexpr std::chrono::milliseconds kDefaultQuietTime{1000};

  explicit TBurstLog(TWriter Writer, TClock::duration QuietTime = kDefaultQuietTime)
      : FWriter(std::move(Writer)), FQuietTime(QuietTime) {}
  TBurstLog(const TBurstLog&) = delete;
  TBurstLog& operator=(const TBurstLog&) = delete;

  // A failure: Message is reported when it opens a burst.
  void Failed(const std::string& Message);

  // A success: writes a report still unwritten (one attempt; it is dropped
  // when that fails too). Costs one atomic load when none is.
  void Succeeded();

 private:
  // Writes FPending; clears it when written. REQUIRES: FMutex held.
  void TryWritePending();

  const TWriter FWriter;
  const TClock::duration FQuietTime;
  std::atomic<bool> FHasPending{false};  // mirrors !FPending.empty()
  std::mutex FMutex;
  bool FInBurst = false;            // GUARDED_BY(FMutex)
  TClock::time_point FLastFailure;  // GUARDED_BY(FMutex)
  std::string FPending;             // GUARDED_BY(FMutex): the burst's unwritten report
};

}  // namespace tesk
