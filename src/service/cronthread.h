// TCronThread: the session sweeper. Wakes every 500 ms and, at the first
// wake-up after each change of the UTC hour, deletes the expired session
// files of the configured session directory, logging each deletion, or,
// with sessions in the database, the expired rows of the session table in
// one statement, logging their number (or that another instance swept).
//
// Ownership: the configuration and the clock are borrowed and must outlive
// the thread.
// Thread safety: the configuration is read-only while the thread runs; the
// session files are shared with request threads through the file system only.
// SweepOnce must not run on two threads at once for one object.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "config/configjson.h"
#include "service/workerthread.h"

namespace tesk {

// Where the sweeper gets the time and how it waits; tests substitute a
// scripted clock.
class TSweepClock {
 public:
  using TTime = std::chrono::system_clock::time_point;

  virtual ~TSweepClock() = default;
  // The current time, as precisely as the clock tells it.
  virtual TTime Now() = 0;
  // Waits the given time, or less once wake is stopped.
  virtual void Sleep(int milliseconds, std::stop_token wake) = 0;
};

// The real clock (CLOCK_REALTIME) and a real sleep that its stop token cuts
// short. Stateless, shared.
TSweepClock& SystemSweepClock();

// The current second of time as seconds since 1970-01-01 00:00:00 UTC, never
// rounded up: 00:59:59.5 is still second 00:59:59 of hour 0.
int64_t UnixSeconds(TSweepClock::TTime time);

// The UTC hour (0 to 23) of a Unix time.
uint16_t UtcHour(int64_t unixTime);

class TCronThread : public TWorkerThread {
 public:
  static constexpr int kWakeIntervalMs = 500;

  explicit TCronThread(const TConfigJson& config, TSweepClock& clock = SystemSweepClock())
      : config_(config), clock_(clock) {}

  // One sweep of the session directory, without the "Init." line: deletes and
  // logs every expired "*.ini" file. A file that cannot be read is logged and
  // skipped. Does nothing (and reports it once per thread object) when the
  // session directory would be the file-system root. Throws only when the log
  // cannot be written.
  void SweepOnce();

 protected:
  // Until told to end: sleep, then sweep when the UTC hour differs from the
  // hour of the last sweep (0 at the start). The end flag is looked at
  // before and after each sleep, and Terminate cuts the sleep short, so a
  // stop waits at most for a sweep in progress.
  void Execute() override;

 private:
  void SweepTable();
  bool IsRootDirectory(const std::string& directory);
  void SweepFile(const std::string& path);

  const TConfigJson& config_;
  TSweepClock& clock_;
  bool rootReported_ = false;  // used by the sweeping thread only
};

}  // namespace tesk
