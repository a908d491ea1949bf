// Once-per-burst reports, with a writer that can be made to fail.
#include "http/burstlog.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tesk {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuiet = 100ms;

class BurstLogTest : public ::testing::Test {
 protected:
  // The writer fails while WriterFails is set.
  TBurstLog FLog{[this](const std::string& Message) {
                   if (FWriterFails) throw std::runtime_error("log not writable");
                   FWritten.push_back(Message);
                 },
                 kQuiet};
  bool FWriterFails = false;
  std::vector<std::string> FWritten;
};

TEST_F(BurstLogTest, FirstFailureOfEachBurstIsReported) {
  FLog.Failed("a1");
  FLog.Failed("a2");
  FLog.Succeeded();  // successes in between do not end a burst
  FLog.Failed("a3");
  std::this_thread::sleep_for(kQuiet + 20ms);
  FLog.Failed("b1");
  FLog.Failed("b2");
  EXPECT_EQ(FWritten, std::vector<std::string>({"a1", "b1"}));
}

TEST_F(BurstLogTest, FailuresCloseTogetherKeepOneBurstGoing) {
  for (int i = 0; i < 5; ++i) {
    FLog.Failed("f" + std::to_string(i));
    std::this_thread::sleep_for(kQuiet / 2);
  }
  EXPECT_EQ(FWritten, std::vector<std::string>({"f0"}));
}

TEST_F(BurstLogTest, UnwrittenReportIsTriedAgainWithTheNextFailure) {
  FWriterFails = true;
  FLog.Failed("first");
  FWriterFails = false;
  FLog.Failed("second");
  FLog.Failed("third");
  EXPECT_EQ(FWritten, std::vector<std::string>({"first"}));
}

TEST_F(BurstLogTest, UnwrittenReportIsTriedOnceMoreWithTheNextSuccess) {
  FWriterFails = true;
  FLog.Failed("first");
  FLog.Failed("second");
  FWriterFails = false;
  FLog.Succeeded();
  FLog.Succeeded();
  EXPECT_EQ(FWritten, std::vector<std::string>({"first"}));
}

TEST_F(BurstLogTest, ReportStillUnwrittenAfterTheSuccessIsDropped) {
  FWriterFails = true;
  FLog.Failed("lost");
  FLog.Succeeded();
  FWriterFails = false;
  FLog.Succeeded();
  FLog.Failed("same burst");
  EXPECT_TRUE(FWritten.empty());
}

}  // namespace
}  // namespace tesk
