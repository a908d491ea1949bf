// The sweeper writes /var/log/tesk_.log: run this executable under
// tests/support/isolated.sh. Without a private /var/log the tests are skipped.
#include "service/cronthread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "server/sessionstore.h"
#include "support/logwatch.h"
#include "support/sqlitefile.h"
#include "support/tempdir.h"
#include "util/helputils.h"
#include "util/log.h"

namespace tesk {
namespace {

using testing::LogIsPrivate;
using testing::ReadFileBytes;
using testing::TLogWatch;
using testing::TTempDir;

constexpr int64_t kNow = 1480838707;  // 2016-12-04 08:05:07 UTC
constexpr int64_t kLifeTime = 3600;

// Unix time of a UTC time of day on 2016-12-04.
constexpr int64_t UnixAt(int hour, int minute, int second = 0) {
  return 1480809600 + hour * 3600 + minute * 60 + second;
}

// A clock reading milliseconds into the given Unix second.
TSweepClock::TTime ClockAt(int64_t unixTime, int milliseconds = 0) {
  return TSweepClock::TTime(std::chrono::seconds(unixTime) +
                            std::chrono::milliseconds(milliseconds));
}

// A clock reading at a UTC time of day on 2016-12-04.
TSweepClock::TTime At(int hour, int minute, int second = 0, int milliseconds = 0) {
  return ClockAt(UnixAt(hour, minute, second), milliseconds);
}

// The "Cron" messages among lines.
std::vector<std::string> CronMessages(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  for (const std::string& line : lines) {
    size_t at = line.find("\tCron\t");
    if (at != std::string::npos) messages.push_back(line.substr(at + 6));
  }
  return messages;
}

// A clock that jumps to the next scripted time at every sleep and tells the
// thread to end when the script runs out. OnSleep sees the state before each
// sleep, that is after the previous cycle.
class TScriptedClock : public TSweepClock {
 public:
  explicit TScriptedClock(std::vector<TTime> wakeTimes) : wakeTimes_(std::move(wakeTimes)) {}

  void Attach(TWorkerThread& thread) { thread_ = &thread; }
  TTime Now() override { return now_; }
  void Sleep(int milliseconds, std::stop_token) override {
    SleepLengths.push_back(milliseconds);
    if (OnSleep) OnSleep();
    now_ = wakeTimes_.at(next_++);
    if (next_ == wakeTimes_.size()) thread_->Terminate();
  }

  std::vector<int> SleepLengths;
  std::function<void()> OnSleep;

 private:
  std::vector<TTime> wakeTimes_;
  size_t next_ = 0;
  TTime now_;
  TWorkerThread* thread_ = nullptr;
};

class TFixedClock : public TSweepClock {
 public:
  explicit TFixedClock(TTime now) : now_(now) {}
  explicit TFixedClock(int64_t unixTime) : now_(ClockAt(unixTime)) {}
  TTime Now() override { return now_; }
  void Sleep(int, std::stop_token) override {}

 private:
  TTime now_;
};

// Exposes the thread body so that a test can run it on its own thread.
class TTestCronThread : public TCronThread {
 public:
  using TCronThread::Execute;
  using TCronThread::TCronThread;
};

class CronThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LogIsPrivate()) GTEST_SKIP() << "needs a private /var/log (tests/support/isolated.sh)";
    config_.SessionPath = dir_ / "sessions";
    config_.SessionLifeTime = kLifeTime;
    std::filesystem::create_directory(config_.SessionPath);
    log_.emplace();
  }

  std::string Session(const std::string& name) const { return config_.SessionPath + "/" + name; }
  std::string WriteSession(const std::string& name, const std::string& content) {
    return dir_.Write("sessions/" + name, content);
  }
  std::vector<std::string> NewCronMessages() const { return CronMessages(log_->NewLines()); }
  size_t InitCount() const {
    auto messages = NewCronMessages();
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), "Init."));
  }

  // Runs the thread body against script; returns the number of "Init." lines
  // seen before each sleep, then the final number.
  std::vector<size_t> RunScript(std::vector<TSweepClock::TTime> script, bool onOwnThread) {
    TScriptedClock clock(std::move(script));
    TTestCronThread thread(config_, clock);
    clock.Attach(thread);
    std::vector<size_t> counts;
    clock.OnSleep = [&] { counts.push_back(InitCount()); };
    if (onOwnThread) {
      thread.Start();
      thread.Join();
    } else {
      thread.Execute();
    }
    counts.push_back(InitCount());
    EXPECT_TRUE(std::all_of(clock.SleepLengths.begin(), clock.SleepLengths.end(),
                            [](int Ms) { return Ms == 500; }));
    return counts;
  }

  TTempDir dir_;
  TConfigJson config_;
  std::optional<TLogWatch> log_;  // made in SetUp, once the log is known to be private
};

TEST_F(CronThreadTest, StartAtHalfPastTenSweepsAtOnceAndAgainAfterEleven) {
  // A valid session: both sweeps write "Init." and nothing else.
  WriteSession("a.ini", "[Main]\ntime_created=" + std::to_string(UnixAt(10, 0)) + "\n");
  config_.SessionLifeTime = 86400;
  std::vector<size_t> counts =
      RunScript({At(10, 30), At(10, 30, 1), At(10, 59, 59), At(11, 0, 0), At(11, 0, 1)}, true);
  EXPECT_EQ(counts, (std::vector<size_t>{0, 1, 1, 1, 2, 2}));
  EXPECT_EQ(NewCronMessages(), (std::vector<std::string>{"Init.", "Init."}));
  EXPECT_TRUE(std::filesystem::exists(Session("a.ini")));
}

TEST_F(CronThreadTest, StartAtHalfPastMidnightWaitsForOneOClock) {
  std::vector<size_t> counts =
      RunScript({At(0, 30), At(0, 45), At(0, 59, 59), At(1, 0, 0), At(1, 30)}, false);
  EXPECT_EQ(counts, (std::vector<size_t>{0, 0, 0, 0, 1, 1}));
}

// The clock used to round to the nearest second, so the sweep of the new
// hour ran up to half a second before the hour had changed.
TEST_F(CronThreadTest, HalfASecondBeforeTheHourIsStillTheOldHour) {
  std::vector<size_t> counts =
      RunScript({At(0, 59, 59, 500), At(0, 59, 59, 999), At(1, 0, 0), At(1, 0, 0, 500)}, false);
  EXPECT_EQ(counts, (std::vector<size_t>{0, 0, 0, 1, 1}));
}

// The expiry test takes the same clock: a session whose lifetime ends in
// this second is kept until the next one begins.
TEST_F(CronThreadTest, SessionEndingThisSecondIsKeptUntilItIsOver) {
  WriteSession("limit.ini", "[Main]\ntime_created=" + std::to_string(kNow - kLifeTime) + "\n");
  TFixedClock clock(ClockAt(kNow, 999));
  TCronThread(config_, clock).SweepOnce();
  EXPECT_TRUE(std::filesystem::exists(Session("limit.ini")));
  EXPECT_EQ(NewCronMessages(), std::vector<std::string>{});
}

TEST_F(CronThreadTest, ClockSetBackToAnotherHourSweeps) {
  std::vector<size_t> counts = RunScript({At(10, 30), At(9, 30), At(9, 31)}, false);
  EXPECT_EQ(counts, (std::vector<size_t>{0, 1, 2, 2}));
}

TEST_F(CronThreadTest, EndFlagSetBeforeTheStartMeansNoCycle) {
  TScriptedClock clock({At(10, 30)});
  TTestCronThread thread(config_, clock);
  clock.Attach(thread);
  thread.Terminate();
  thread.Execute();
  EXPECT_TRUE(clock.SleepLengths.empty());
  EXPECT_EQ(InitCount(), 0u);
}

// The real clock's sleep ends at Terminate: a stop does not wait for the
// next wake-up, and starts no sweep.
TEST_F(CronThreadTest, TerminateWakesTheSleepingThread) {
  TCronThread thread(config_);
  thread.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  thread.Terminate();
  EXPECT_TRUE(thread.JoinUntil(start + std::chrono::milliseconds(400)));
  EXPECT_EQ(InitCount(), 0u);
}

TEST_F(CronThreadTest, DecisionTable) {
  struct TCase {
    const char* Name;
    std::string Content;  // "<dir>": a directory of that name
    int64_t LifeTime;
    bool Deleted;
    int64_t AgeSeconds;  // how long ago the file last changed
  };
  auto created = [](int64_t time) { return "[Main]\ntime_created=" + std::to_string(time) + "\n"; };
  const TCase kCases[] = {
      {"expired.ini", created(kNow - kLifeTime - 1), kLifeTime, true, 0},
      {"limit.ini", created(kNow - kLifeTime), kLifeTime, false, 0},
      {"fresh.ini", created(kNow), kLifeTime, false, 0},
      {"future.ini", created(kNow + 100), kLifeTime, false, 0},
      {"zero.ini", created(0), kLifeTime, true, 0},
      {"negative.ini", created(-5), kLifeTime, false, 0},
      {"missing.ini", "[Main]\nid=1\n", kLifeTime, true, 0},
      {"empty-value.ini", "[Main]\ntime_created=\n", kLifeTime, true, 0},
      {"text.ini", "[Main]\ntime_created=yesterday\n", kLifeTime, true, 0},
      {"other-section.ini", "[Other]\ntime_created=" + std::to_string(kNow) + "\n", kLifeTime, true,
       0},
      {"empty.ini", "", kLifeTime, true, 61},
      // Created a moment ago and not written yet: a new session's.
      {"being-written.ini", "", kLifeTime, false, 0},
      {"lifetime0-old.ini", created(kNow - 1), 0, true, 0},
      {"lifetime0-now.ini", created(kNow), 0, false, 0},
      {".ini", created(0), kLifeTime, true, 0},
      {"X.INI", created(0), kLifeTime, false, 0},
      {"x.ini.tmp", created(0), kLifeTime, false, 0},
      {"a.ini", "<dir>", kLifeTime, false, 0},
  };
  TFixedClock clock(kNow);
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(config_.SessionPath);
    std::filesystem::create_directory(config_.SessionPath);
    if (c.Content == "<dir>") {
      std::filesystem::create_directory(Session(c.Name));
    } else {
      WriteSession(c.Name, c.Content);
      const auto changed = std::filesystem::last_write_time(Session(c.Name));
      std::filesystem::last_write_time(Session(c.Name),
                                       changed - std::chrono::seconds(c.AgeSeconds));
    }
    config_.SessionLifeTime = c.LifeTime;
    TLogWatch log;
    TCronThread(config_, clock).SweepOnce();
    EXPECT_EQ(std::filesystem::exists(Session(c.Name)), !c.Deleted);
    std::vector<std::string> expected;
    if (c.Deleted) expected.push_back("Deleting: " + Session(c.Name));
    EXPECT_EQ(CronMessages(log.NewLines()), expected);
  }
}

TEST_F(CronThreadTest, SessionPathWithTrailingSlashGivesPlainPaths) {
  config_.SessionPath += "/";
  WriteSession("old.ini", "[Main]\ntime_created=1\n");
  TFixedClock clock(kNow);
  TCronThread(config_, clock).SweepOnce();
  EXPECT_EQ(NewCronMessages(),
            std::vector<std::string>{"Deleting: " + dir_.Path() + "/sessions/old.ini"});
}

TEST_F(CronThreadTest, UnreadableSessionFileIsReportedAndTheSweepGoesOn) {
  WriteSession("a.ini", "[Main]\ntime_created=0\n");
  // Opening a FIFO for reading would block; it is refused as a session file.
  ASSERT_EQ(::mkfifo(Session("b.ini").c_str(), 0600), 0);
  WriteSession("c.ini", "[Main]\ntime_created=0\n");
  TFixedClock clock(kNow);
  TCronThread thread(config_, clock);
  thread.SweepOnce();
  EXPECT_FALSE(std::filesystem::exists(Session("a.ini")));
  EXPECT_FALSE(std::filesystem::exists(Session("c.ini")));
  EXPECT_TRUE(std::filesystem::exists(Session("b.ini")));
  std::multiset<std::string> deletions;
  std::vector<std::string> others;
  for (const std::string& line : log_->NewLines()) {
    size_t at = line.find("\tInfo\tCron\tDeleting: ");
    if (at != std::string::npos) {
      deletions.insert(line.substr(at + 11));
    } else {
      others.push_back(line);
    }
  }
  EXPECT_EQ(deletions, (std::multiset<std::string>{"Deleting: " + Session("a.ini"),
                                                   "Deleting: " + Session("c.ini")}));
  ASSERT_EQ(others.size(), 1u);
  EXPECT_NE(others[0].find("\tError\tCron\t" + Session("b.ini") + " - "), std::string::npos)
      << others[0];
}

// The listing names links that lead nowhere. One that leads to no file reads
// as a session without a creation time, so the link itself is removed; one
// that cannot be followed at all is reported; the sweep goes on either way.
TEST_F(CronThreadTest, BrokenSessionLinksDoNotStopTheSweep) {
  WriteSession("a.ini", "[Main]\ntime_created=0\n");
  std::filesystem::create_symlink(dir_ / "nowhere.ini", Session("dangling.ini"));
  std::filesystem::create_symlink(Session("loop.ini"), Session("loop.ini"));
  WriteSession("c.ini", "[Main]\ntime_created=0\n");
  TFixedClock clock(kNow);
  TCronThread(config_, clock).SweepOnce();
  for (const char* name : {"a.ini", "dangling.ini", "c.ini"}) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Session(name)))) << name;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(Session("loop.ini")));
  std::multiset<std::string> messages;
  for (const std::string& message : NewCronMessages()) {
    messages.insert(message.starts_with("Deleting: ") ? message
                                                      : message.substr(0, message.find(" - ")));
  }
  EXPECT_EQ(messages, (std::multiset<std::string>{
                          "Deleting: " + Session("a.ini"), "Deleting: " + Session("dangling.ini"),
                          "Deleting: " + Session("c.ini"), Session("loop.ini")}));
}

// A sweep of "/" would delete every "*.ini" there without a creation time.
TEST_F(CronThreadTest, RootDirectoryIsNeverSwept) {
  // The machine's own root directory is never written to by a test, so the
  // proof is that no sweep starts: one report, and no listing, no deletion.
  std::filesystem::create_directory_symlink("/", dir_ / "root-link");
  struct TCase {
    std::string SessionPath;
    const char* Message;
  };
  const TCase kCases[] = {
      {"", "SessionPath is not set; sessions are not swept."},
      {"/", "SessionPath is the root directory; sessions are not swept."},
      {dir_ / "root-link", "SessionPath is the root directory; sessions are not swept."},
      {"/tmp/..", "SessionPath is the root directory; sessions are not swept."},
  };
  TFixedClock clock(kNow);
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.SessionPath);
    config_.SessionPath = c.SessionPath;
    TLogWatch log;
    TCronThread thread(config_, clock);
    thread.SweepOnce();
    thread.SweepOnce();
    std::vector<std::string> lines = log.NewLines();
    ASSERT_EQ(lines.size(), 1u) << "reported once per thread";
    EXPECT_TRUE(lines[0].ends_with(std::string("\tError\tCron\t") + c.Message)) << lines[0];
  }
}

// With sessions in the database, a sweep is one statement logged with its
// count; a second instance sweeping in the same hour skips, and a sweep that
// fails is logged and leaves the thread running.
TEST_F(CronThreadTest, TableSweepLogsItsCountOrThatItSkipped) {
  config_.SessionStore = "database";
  config_.SessionTable = "sessions";
  config_.DB.driver = "sqlite";
  config_.DB.database = dir_ / "site.db";
  testing::ExecSqlite(config_.DB.database, "");
  TFixedClock clock(kNow);
  TCronThread(config_, clock).SweepOnce();  // no table yet

  CreateSessionTable(*OpenConnection(config_.DB), "sqlite", "sessions");
  testing::ExecSqlite(config_.DB.database,
                      "insert into sessions values ('a', 'main', 'k', 'v', 1),"
                      " ('b', 'main', 'k', 'v', 1), ('b', 'main', 'j', 'v', 1),"
                      " ('c', 'main', 'k', 'v', " +
                          std::to_string(kNow) + ")");
  TCronThread(config_, clock).SweepOnce();
  TCronThread(config_, clock).SweepOnce();
  EXPECT_EQ(NewCronMessages(),
            (std::vector<std::string>{"Session sweep failed: no such table: sessions",
                                      "Expired sessions deleted: 3",
                                      "Sessions were swept by another instance; skipped."}));
  EXPECT_EQ(testing::QuerySqlite(config_.DB.database, "select session_id from sessions order by 1"),
            "c;sweeper");
}

TEST(UtcHour, Table) {
  struct TCase {
    int64_t Time;
    uint16_t Hour;
  };
  const TCase kCases[] = {{0, 0},      {3599, 0},  {3600, 1},
                          {86399, 23}, {86400, 0}, {-1, 23},
                          {-3601, 22}, {kNow, 8},  {UnixAt(23, 59, 59), 23}};
  for (const TCase& c : kCases) EXPECT_EQ(UtcHour(c.Time), c.Hour) << c.Time;
}

TEST(UnixSeconds, TakesTheCurrentSecond) {
  struct TCase {
    TSweepClock::TTime Time;
    int64_t Seconds;
  };
  const TCase kCases[] = {
      {ClockAt(0), 0},       {ClockAt(0, 500), 0},       {ClockAt(3599, 999), 3599},
      {ClockAt(3600), 3600}, {ClockAt(kNow, 501), kNow}, {ClockAt(-1, 500), -1},
  };
  for (const TCase& c : kCases) {
    EXPECT_EQ(UnixSeconds(c.Time), c.Seconds) << c.Time.time_since_epoch().count();
  }
}

TEST(SystemSweepClock, TellsTheTimeAndSleeps) {
  TSweepClock& clock = SystemSweepClock();
  auto before = std::chrono::system_clock::now();
  TSweepClock::TTime now = clock.Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  auto start = std::chrono::steady_clock::now();
  clock.Sleep(50, std::stop_token());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// A stop cuts the sleep short, whether it comes before or during the sleep.
TEST(SystemSweepClock, StopEndsTheSleep) {
  std::stop_source early;
  early.request_stop();
  auto start = std::chrono::steady_clock::now();
  SystemSweepClock().Sleep(10000, early.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  std::stop_source later;
  start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later.request_stop();
  });
  SystemSweepClock().Sleep(10000, later.get_token());
  const auto slept = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_GE(slept, std::chrono::milliseconds(50));
  EXPECT_LT(slept, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tesk
