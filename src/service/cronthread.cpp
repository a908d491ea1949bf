#include "service/cronthread.h"

#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "http/session.h"
#include "http/sessionfile.h"
#include "util/helputils.h"
#include "util/log.h"

namespace tesk {

namespace {

class TSystemSweepClock : public TSweepClock {
 public:
  TTime Now() override { return std::chrono::system_clock::now(); }

  void Sleep(int Milliseconds) override {
    timespec remaining{Milliseconds / 1000, (Milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

TSweepClock& SystemSweepClock() {
  static TSystemSweepClock clock;
  return clock;
}

int64_t UnixSeconds(TSweepClock::TTime Time) {
  return std::chrono::floor<std::chrono::seconds>(Time.time_since_epoch()).count();
}

uint16_t UtcHour(int64_t UnixTime) {
  int64_t second_of_day = ((UnixTime % 86400) + 86400) % 86400;
  return static_cast<uint16_t>(second_of_day / 3600);
}

void TCronThread::Execute() {
  uint16_t current_hour = 0;
  while (!Terminated()) {
    FClock.Sleep(kWakeIntervalMs);
    uint16_t hour = UtcHour(UnixSeconds(FClock.Now()));
    if (hour == current_hour) continue;
    WriteLog("Info", "Cron", "Init.");
    current_hour = hour;
    SweepOnce();
  }
}

void TCronThread::SweepOnce() {
  std::string directory = SessionDirectory(FConfig.SessionPath);
  if (IsRootDirectory(directory)) return;
  std::vector<std::string> sessions;
  GetFiles(directory, sessions, "*.ini");
  for (const std::string& path : sessions) SweepFile(path);
}

// Sweeping "/" would delete every "*.ini" file there that holds no creation
// time, so an unset SessionPath (or one that leads to "/") stops the sweep.
bool TCronThread::IsRootDirectory(const std::string& Directory) {
  char resolved[PATH_MAX];
  bool root = FConfig.SessionPath.empty() ||
              (realpath(Directory.c_str(), resolved) != nullptr && std::string(resolved) == "/");
  if (root && !FRootReported) {
    FRootReported = true;
    WriteLog("Error", "Cron",
             FConfig.SessionPath.empty()
                 ? "SessionPath is not set; sessions are not swept."
                 : "SessionPath is the root directory; sessions are not swept.");
  }
  return root;
}

void TCronThread::SweepFile(const std::string& Path) {
  int64_t created = 0;
  try {
    created = TSessionFile(Path).ReadInt64("Main", "time_created", 0);
  } catch (const std::exception& error) {
    // One bad file must not end the sweeper: it is reported and left alone.
    WriteLog("Error", "Cron", Path + " - " + error.what());
    return;
  }
  const int64_t now = UnixSeconds(FClock.Now());
  if (!IsSessionExpired(created, FConfig.SessionLifeTime, now)) return;
  try {
    TSessionFile::Delete(Path);
  } catch (const std::exception&) {
    // A refused deletion is retried at the next sweep; the line is written
    // all the same.
  }
  WriteLog("Info", "Cron", "Deleting: " + Path);
}

}  // namespace tesk
