#include "service/cronthread.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/session.h"
#include "http/sessionfile.h"
#include "server/sessionstore.h"
#include "util/helputils.h"
#include "util/log.h"

namespace tesk {

namespace {

class TSystemSweepClock : public TSweepClock {
 public:
  TTime Now() override { return std::chrono::system_clock::now(); }

  void Sleep(int milliseconds, std::stop_token wake) override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock<std::mutex> lock(mutex);
    // Nothing but the time or the stop ends this wait.
    woken.wait_for(lock, wake, std::chrono::milliseconds(milliseconds), [] { return false; });
  }
};

// A new session's file is created empty and written a moment later; one
// that is still empty and changed less than a minute ago is left for the
// next sweep. Its age is read from the file's own times, so by the real
// clock, not the sweeper's.
bool IsBeingWritten(const std::string& path) {
  constexpr int64_t kWriteSeconds = 60;
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0 &&
         ::time(nullptr) - status.st_mtime < kWriteSeconds;
}

}  // namespace

TSweepClock& SystemSweepClock() {
  static TSystemSweepClock clock;
  return clock;
}

int64_t UnixSeconds(TSweepClock::TTime time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

uint16_t UtcHour(int64_t unixTime) {
  int64_t secondOfDay = ((unixTime % 86400) + 86400) % 86400;
  return static_cast<uint16_t>(secondOfDay / 3600);
}

void TCronThread::Execute() {
  uint16_t currentHour = 0;
  while (!Terminated()) {
    clock_.Sleep(kWakeIntervalMs, EndToken());
    if (Terminated()) break;
    uint16_t hour = UtcHour(UnixSeconds(clock_.Now()));
    if (hour == currentHour) continue;
    WriteLog("Info", "Cron", "Init.");
    currentHour = hour;
    SweepOnce();
  }
}

void TCronThread::SweepOnce() {
  if (UsesSessionTable(config_)) {
    SweepTable();
    return;
  }
  std::string directory = SessionDirectory(config_.SessionPath);
  if (IsRootDirectory(directory)) return;
  std::vector<std::string> sessions;
  GetFiles(directory, sessions, "*.ini");
  for (const std::string& path : sessions) SweepFile(path);
}

// One statement deletes the expired rows; of several instances sharing the
// table only the first of each hour sweeps.
void TCronThread::SweepTable() {
  try {
    const std::unique_ptr<TDbConnection> connection = OpenConnection(config_.DB);
    const std::optional<int64_t> deleted = SweepSessionTable(
        *connection, config_.SessionTable, config_.SessionLifeTime, UnixSeconds(clock_.Now()));
    WriteLog("Info", "Cron",
             deleted ? "Expired sessions deleted: " + std::to_string(*deleted)
                     : "Sessions were swept by another instance; skipped.");
  } catch (const std::exception& error) {
    // Retried at the next hour's sweep.
    WriteLog("Error", "Cron", "Session sweep failed: " + std::string(error.what()));
  }
}

// Sweeping "/" would delete every "*.ini" file there that holds no creation
// time, so an unset SessionPath (or one that leads to "/") stops the sweep.
bool TCronThread::IsRootDirectory(const std::string& directory) {
  char resolved[PATH_MAX];
  bool root = config_.SessionPath.empty() ||
              (realpath(directory.c_str(), resolved) != nullptr && std::string(resolved) == "/");
  if (root && !rootReported_) {
    rootReported_ = true;
    WriteLog("Error", "Cron",
             config_.SessionPath.empty()
                 ? "SessionPath is not set; sessions are not swept."
                 : "SessionPath is the root directory; sessions are not swept.");
  }
  return root;
}

void TCronThread::SweepFile(const std::string& path) {
  if (IsBeingWritten(path)) return;
  int64_t created = 0;
  try {
    created = TSessionFile(path).ReadInt64("Main", "time_created", 0);
  } catch (const std::exception& error) {
    // One bad file must not end the sweeper: it is reported and left alone.
    WriteLog("Error", "Cron", path + " - " + error.what());
    return;
  }
  const int64_t now = UnixSeconds(clock_.Now());
  if (!IsSessionExpired(created, config_.SessionLifeTime, now)) return;
  try {
    TSessionFile::Delete(path);
  } catch (const std::exception&) {
    // A refused deletion is retried at the next sweep; the line is written
    // all the same.
  }
  WriteLog("Info", "Cron", "Deleting: " + path);
}

}  // namespace tesk
