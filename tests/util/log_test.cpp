// These tests write /var/log/tesk_.log: the test command runs them in a private
// mount namespace with a temporary directory over /var/log.
#include "util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/tempdir.h"

namespace tesk {
namespace {

const std::string kLogPath = std::string(kLogDirectory) + kLogFileName;

std::vector<std::string> LogLines(const std::string& path = kLogPath) {
  std::istringstream in(testing::ReadFileBytes(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether line is "Tesk v1.0", tab, a "yyyy-mm-dd hh:nn:ss" stamp, tab, rest.
bool IsRecord(const std::string& line, const std::string& rest) {
  const std::string prefix = "Tesk v1.0\t";
  if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 20) return false;
  const std::string stamp = line.substr(prefix.size(), 19);
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != shape[i]) {
      return false;
    }
  }
  return line.substr(prefix.size() + 19) == "\t" + rest;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::remove(kLogPath); }
};

TEST_F(LogTest, FirstRecordCreatesFileWithOneLine) {
  WriteLog("Info", "Start", "Starting service...");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsRecord(lines[0], "Info\tStart\tStarting service...")) << lines[0];
}

TEST_F(LogTest, MessageIsWrittenUnchanged) {
  WriteLog("Error", "Route", "first\nsecond");
  WriteLog("Info", "Request", "");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("\tError\tRoute\tfirst"));
  EXPECT_EQ(lines[1], "second");
  EXPECT_TRUE(lines[2].ends_with("\tInfo\tRequest\t"));
}

TEST(FormatLogRecord, FieldsSeparatedByTabs) {
  EXPECT_EQ(FormatLogRecord("2016-12-04 08:05:07", "sys", "Dele", "/s/x.ini"),
            "Tesk v1.0\t2016-12-04 08:05:07\tsys\tDele\t/s/x.ini");
}

TEST_F(LogTest, ConcurrentRecordsAreNeverSplit) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kRecords; ++i) {
        WriteLog("Info", "T" + std::to_string(t), payload + std::to_string(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRecords; ++i) {
      expected.insert("Info\tT" + std::to_string(t) + "\t" + payload + std::to_string(i));
    }
  }
  std::multiset<std::string> written;
  for (const std::string& line : lines) {
    const std::string rest = line.size() > 30 ? line.substr(30) : "";
    ASSERT_TRUE(IsRecord(line, rest)) << line;
    written.insert(rest);
  }
  EXPECT_EQ(written, expected);
}

// Log rotation renames or removes the file, or puts another in its place,
// between two records; the next record goes to the file at the path, and a
// renamed file keeps what it had.
TEST_F(LogTest, RecordAfterRotationGoesToNewFile) {
  const std::string rotated = kLogPath + ".1";
  const std::string replacement = kLogPath + ".new";
  struct TCase {
    const char* Name;
    std::function<void()> Rotate;
    size_t KeptInRotated;
  };
  const TCase cases[] = {
      {"renamed", [&] { std::filesystem::rename(kLogPath, rotated); }, 2},
      {"removed", [&] { std::filesystem::remove(kLogPath); }, 0},
      {"replaced",
       [&] {
         std::ofstream(replacement).flush();
         std::filesystem::rename(replacement, kLogPath);
       },
       0},
  };
  for (const TCase& rotation : cases) {
    SCOPED_TRACE(rotation.Name);
    std::filesystem::remove(kLogPath);
    std::filesystem::remove(rotated);
    WriteLog("Info", "Start", "before");
    WriteLog("Info", "Start", "before again");  // the file is watched by now
    rotation.Rotate();
    WriteLog("Info", "Start", "after");
    const std::vector<std::string> current = LogLines();
    ASSERT_EQ(current.size(), 1u);
    EXPECT_TRUE(IsRecord(current[0], "Info\tStart\tafter")) << current[0];
    const std::vector<std::string> old = LogLines(rotated);
    EXPECT_EQ(old.size(), rotation.KeptInRotated);
  }
  std::filesystem::remove(rotated);
}

// Rotation while records are being written: every record lands whole in
// exactly one of the files, the renamed ones or the current one.
TEST_F(LogTest, RotationUnderLoadLosesNoRecord) {
  constexpr int kThreads = 4;
  constexpr int kRotations = 20;
  std::atomic<bool> rotating{true};
  std::vector<int> written(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each writer goes on until the rotations are done, however fast it is.
    threads.emplace_back([t, &rotating, &written] {
      int i = 0;
      for (; rotating.load(); ++i) {
        WriteLog("Info", "T" + std::to_string(t),
                 std::string(100 + i % 50, 'x') + std::to_string(i));
      }
      written[t] = i;
    });
  }
  std::vector<std::string> files;
  for (int r = 0; r < kRotations; ++r) {
    const std::string rotated = kLogPath + "." + std::to_string(files.size());
    std::error_code missing;  // no record written since the last rename
    std::filesystem::rename(kLogPath, rotated, missing);
    if (!missing) files.push_back(rotated);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  rotating = false;
  for (std::thread& thread : threads) thread.join();
  files.push_back(kLogPath);
  ASSERT_GT(files.size(), 2u) << "the files were never rotated while records were written";

  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < written[t]; ++i) {
      expected.insert("Info\tT" + std::to_string(t) + "\t" + std::string(100 + i % 50, 'x') +
                      std::to_string(i));
    }
  }
  std::multiset<std::string> found;
  for (const std::string& file : files) {
    for (const std::string& line : LogLines(file)) {
      const std::string rest = line.size() > 30 ? line.substr(30) : "";
      ASSERT_TRUE(IsRecord(line, rest)) << file << ": " << line;
      found.insert(rest);
    }
    if (file != kLogPath) std::filesystem::remove(file);
  }
  EXPECT_EQ(found, expected);
}

// Daemonising points the standard descriptors at /dev/null. Records must go
// on reaching the log afterwards, also when the process started with one of
// them closed, and the kept descriptor must not leak into programs started
// later.
TEST_F(LogTest, KeptDescriptorSurvivesDaemonisingAndClosesOnExec) {
  const int savedStdin = ::dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  ::close(STDIN_FILENO);
  WriteLog("Info", "Start", "before");
  const int nullFd = ::open("/dev/null", O_RDONLY);
  if (nullFd != STDIN_FILENO) {
    ::dup2(nullFd, STDIN_FILENO);
    ::close(nullFd);
  }
  WriteLog("Info", "Start", "after");
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(IsRecord(lines[1], "Info\tStart\tafter")) << lines[1];

  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code gone;
    if (std::filesystem::read_symlink(entry.path(), gone) != kLogPath) continue;
    const int fd = std::stoi(entry.path().filename().string());
    ++kept;
    EXPECT_GT(fd, STDERR_FILENO);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(LogTest, UnwritableLogRaisesAfterRetry) {
  // /var/log is the test's own directory here; an unwritable log file makes
  // the call fail after its retry.
  // the call fail after its retry. A directory in the file's place does that
  // for root too (root writes through permissions), and it is a new file at
  // the path, so the descriptor kept from the first record is let go.
  WriteLog("Info", "Start", "one");
  std::filesystem::remove(kLogPath);
  std::filesystem::create_directory(kLogPath);
  EXPECT_THROW(WriteLog("Info", "Start", "two"), std::system_error);
  // The serving path's variant drops the record instead.
  EXPECT_FALSE(TryWriteLog("Info", "Request", "three"));
  std::filesystem::remove_all(kLogPath);
  EXPECT_TRUE(TryWriteLog("Info", "Request", "four"));
  EXPECT_TRUE(std::filesystem::is_regular_file(kLogPath));
}

}  // namespace
}  // namespace tesk
