// These tests write /var/log/tesk.log: the test command runs them in a private
// mount namespace with a temporary directory over /var/log.
#include "util/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/tempdir.h"

namespace tesk {
namespace {

const std::string kLogPath = std::string(kLogDirectory) + kLogFileName;

std::vector<std::string> LogLines() {
  std::istringstream in(testing::ReadFileBytes(kLogPath));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether Line is "Tesk v1.0", tab, a "yyyy-mm-dd hh:nn:ss" stamp, tab, Rest.
bool IsRecord(const std::string& Line, const std::string& Rest) {
  const std::string prefix = "Tesk v1.0\t";
  if (Line.rfind(prefix, 0) != 0 || Line.size() < prefix.size() + 20) return false;
  const std::string stamp = Line.substr(prefix.size(), 19);
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != shape[i]) {
      return false;
    }
  }
  return Line.substr(prefix.size() + 19) == "\t" + Rest;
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

TEST_F(LogTest, UnwritableLogRaisesAfterRetry) {
  // /var/log is the test's own directory here; an unwritable log file makes
  // the call fail after its retry.
  WriteLog("Info", "Start", "one");
  ASSERT_EQ(::chmod(kLogPath.c_str(), 0444), 0);
  if (::geteuid() == 0) {
    // root writes through permissions: make the file unwritable another way.
    std::filesystem::remove(kLogPath);
    std::filesystem::create_directory(kLogPath);
  }
  EXPECT_THROW(WriteLog("Info", "Start", "two"), std::system_error);
  // The serving path's variant drops the record instead.
  EXPECT_FALSE(TryWriteLog("Info", "Request", "three"));
  std::filesystem::remove_all(kLogPath);
  EXPECT_TRUE(TryWriteLog("Info", "Request", "four"));
  EXPECT_TRUE(std::filesystem::is_regular_file(kLogPath));
}

}  // namespace
}  // namespace tesk
