/*
 * Checks the stop-and-join contract of TWorkerThread using a subclass whose body polls a flag
 * every millisecond and ends only once released. Terminate is expected to call WakeForEnd, which
 * releases the body only when the thread was built wakeable, so the tests can tell a body that
 * ends from one that does not.
 */
#include "service/workerthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tesk {
namespace {

using namespace std::chrono_literals;

// A body that ends only when released, or, with wakeable, at Terminate.
class TGatedThread : public TWorkerThread {
 public:
  explicit TGatedThread(bool wakeable) : wakeable_(wakeable) {}
  // Release comes first so that Join cannot block forever on a body that Terminate did not wake.
  ~TGatedThread() override {
    Release();
    Join();
  }

  void Release() { released_.store(true); }

 protected:
  void Execute() override {
    while (!released_.load()) std::this_thread::sleep_for(1ms);
  }
  void WakeForEnd() override {
    if (wakeable_) Release();
  }

 private:
  const bool wakeable_;
  std::atomic<bool> released_{false};
};

TEST(WorkerThread, JoinUntilGivesUpOnAThreadThatDoesNotEndAndJoinsItLater) {
  TGatedThread thread(false);
  thread.Start();
  thread.Terminate();
  EXPECT_TRUE(thread.Terminated());
  const auto start = std::chrono::steady_clock::now();
  // With wakeable false the body still runs, so JoinUntil must time out and return only after its
  // 50 ms deadline.
  EXPECT_FALSE(thread.JoinUntil(start + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  thread.Release();
  EXPECT_TRUE(thread.JoinUntil(std::chrono::steady_clock::now() + 10s));
}

TEST(WorkerThread, TerminateWakesTheBody) {
  TGatedThread thread(true);
  thread.Start();
  thread.Terminate();
  EXPECT_TRUE(thread.JoinUntil(std::chrono::steady_clock::now() + 10s));
}

TEST(WorkerThread, NeverStartedCountsAsJoined) {
  TGatedThread thread(false);
  // A deadline of now allows no wait, so success here cannot come from the thread finishing in
  // time.
  EXPECT_TRUE(thread.JoinUntil(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace tesk
