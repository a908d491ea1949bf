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

// The quiet time that ends a burst; tests sleep a little past it to start a new burst, or half of
// it to keep one going.
constexpr auto kQuiet = 100ms;

// The log's writer appends to written_, or throws while writerFails_ is set, so each test decides
// when writing fails.
class BurstLogTest : public ::testing::Test {
 protected:
  // The writer fails while WriterFails is set.
  TBurstLog log_{[this](const std::string& message) {
                   if (writerFails_) throw std::runtime_error("log not writable");
                   written_.push_back(message);
                 },
                 kQuiet};
  bool writerFails_ = false;
  std::vector<std::string> written_;
};

// Only a1 is written because the later failures fall in the same burst. Sleeping past kQuiet makes
// b1 start a new burst.
TEST_F(BurstLogTest, FirstFailureOfEachBurstIsReported) {
  log_.Failed("a1");
  log_.Failed("a2");
  log_.Succeeded();  // successes in between do not end a burst
  log_.Failed("a3");
  std::this_thread::sleep_for(kQuiet + 20ms);
  log_.Failed("b1");
  log_.Failed("b2");
  EXPECT_EQ(written_, std::vector<std::string>({"a1", "b1"}));
}

// Failures come half a quiet time apart, so the burst never goes quiet.
TEST_F(BurstLogTest, FailuresCloseTogetherKeepOneBurstGoing) {
  for (int i = 0; i < 5; ++i) {
    log_.Failed("f" + std::to_string(i));
    std::this_thread::sleep_for(kQuiet / 2);
  }
  EXPECT_EQ(written_, std::vector<std::string>({"f0"}));
}

// A failed write keeps its report, and the next failure writes that report instead of its own.
TEST_F(BurstLogTest, UnwrittenReportIsTriedAgainWithTheNextFailure) {
  writerFails_ = true;
  log_.Failed("first");
  writerFails_ = false;
  log_.Failed("second");
  log_.Failed("third");
  EXPECT_EQ(written_, std::vector<std::string>({"first"}));
}

// A success retries the kept report, and does so only once.
TEST_F(BurstLogTest, UnwrittenReportIsTriedOnceMoreWithTheNextSuccess) {
  writerFails_ = true;
  log_.Failed("first");
  log_.Failed("second");
  writerFails_ = false;
  log_.Succeeded();
  log_.Succeeded();
  EXPECT_EQ(written_, std::vector<std::string>({"first"}));
}

// When the retry on success fails too, the report is dropped while the burst stays open.
TEST_F(BurstLogTest, ReportStillUnwrittenAfterTheSuccessIsDropped) {
  writerFails_ = true;
  log_.Failed("lost");
  log_.Succeeded();
  writerFails_ = false;
  log_.Succeeded();
  log_.Failed("same burst");
  EXPECT_TRUE(written_.empty());
}

}  // namespace
}  // namespace tesk
