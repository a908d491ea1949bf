// The connection thread pool: threads wait in the task source and run what
// they take, a thread always waits while tasks run, tasks never wait for
// each other, idle threads are reused and end after the source's idle time.
#include "http/threadpool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tesk {
namespace {

using namespace std::chrono_literals;
using TWaitEnd = TTaskSource::TWaitEnd;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Lets count parties wait for each other, giving up after a time limit.
class TGate {
 public:
  explicit TGate(int count) : count_(count) {}
  // Whether all parties arrived in time.
  bool ArriveAndWait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (++arrived_ == count_) allArrived_.notify_all();
    return allArrived_.wait_for(lock, limit, [this] { return arrived_ >= count_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable allArrived_;
  int count_;
  int arrived_ = 0;
};

// Tasks pushed by the test; Take waits up to the idle time for one.
class TQueueSource : public TTaskSource {
 public:
  explicit TQueueSource(std::chrono::milliseconds idleTime = 60s) : idleTime_(idleTime) {}

  void Push(TTask task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    changed_.notify_one();
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  int Takes() const { return takes_.load(); }

  TWaitEnd Take(TTask& task) override {
    ++takes_;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, idleTime_, [this] { return closed_ || !queue_.empty(); })) {
      return TWaitEnd::Idle;
    }
    if (closed_) return TWaitEnd::Closed;
    task = std::move(queue_.front());
    queue_.pop_front();
    return TWaitEnd::Task;
  }

 private:
  const std::chrono::milliseconds idleTime_;
  std::atomic<int> takes_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TTask> queue_;  // GUARDED_BY(mutex_)
  bool closed_ = false;      // GUARDED_BY(mutex_)
};

// A pool on a queue source; the source is closed and the pool stopped at the
// end, so that no thread outlives the test.
class ConnectionThreadPoolTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds idleTime = 60s,
             size_t stackBytes = TConnectionThreadPool::kDefaultStackBytes,
             size_t maxWaiting = TConnectionThreadPool::kUnlimited) {
    source_ = std::make_shared<TQueueSource>(idleTime);
    pool_ = std::make_unique<TConnectionThreadPool>(source_, stackBytes, maxWaiting);
  }

  void TearDown() override {
    if (source_) source_->Close();
    if (pool_) {
      pool_->Stop();
      EXPECT_TRUE(WaitUntil([this] { return pool_->ThreadCount() == 0; }));
    }
  }

  std::shared_ptr<TQueueSource> source_;
  std::unique_ptr<TConnectionThreadPool> pool_;
};

TEST_F(ConnectionThreadPoolTest, WaitingThreadIsReusedAfterATaskAndAfterAFailingTask) {
  Start();
  EXPECT_TRUE(WaitUntil([&] { return pool_->ThreadCount() == 1 && pool_->IdleCount() == 1; }));
  std::atomic<bool> firstDone{false};
  source_->Push([&] {
    firstDone = true;
    throw std::runtime_error("swallowed by the pool");
  });
  // The thread that took the task started one to wait meanwhile, and both
  // wait again once the task has failed.
  ASSERT_TRUE(WaitUntil([&] { return firstDone && pool_->IdleCount() == 2; }));
  EXPECT_EQ(pool_->ThreadCount(), 2u);

  std::atomic<bool> secondDone{false};
  source_->Push([&] { secondDone = true; });
  ASSERT_TRUE(WaitUntil([&] { return secondDone && pool_->IdleCount() == 2; }));
  EXPECT_EQ(pool_->ThreadCount(), 2u);
}

TEST_F(ConnectionThreadPoolTest, AThreadWaitsWhileTheOnlyOneRunsATask) {
  Start();
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  source_->Push([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return pool_->ThreadCount() == 2 && pool_->IdleCount() == 1; }));
  release = true;
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
}

TEST_F(ConnectionThreadPoolTest, BusyPoolStartsNewThreadsAtOnce) {
  // Each task waits for all others: this only finishes when all run at once.
  constexpr int kTasks = 40;
  Start();
  TGate gate(kTasks);
  std::atomic<int> passed{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    source_->Push([&] {
      if (gate.ArriveAndWait(5s)) ++passed;
      ++finished;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return finished == kTasks; }, 10s));
  EXPECT_EQ(passed, kTasks);
  // One thread per task and the one that waited while all of them ran.
  EXPECT_EQ(pool_->ThreadCount(), static_cast<size_t>(kTasks + 1));
}

TEST_F(ConnectionThreadPoolTest, TwoWaitingThreadsTakeTwoTasksAndAThirdGetsANewThread) {
  Start();
  std::atomic<bool> warmed{false};
  source_->Push([&] { warmed = true; });
  ASSERT_TRUE(WaitUntil([&] { return warmed && pool_->IdleCount() == 2; }));

  TGate gate(4);
  std::atomic<int> passed{0};
  for (int i = 0; i < 3; ++i) source_->Push([&] { passed += gate.ArriveAndWait(5s) ? 1 : 0; });
  EXPECT_TRUE(gate.ArriveAndWait(5s));
  ASSERT_TRUE(WaitUntil([&] { return passed == 3; }));
  EXPECT_EQ(pool_->ThreadCount(), 4u);
}

TEST_F(ConnectionThreadPoolTest, IdleThreadsEndAfterTheIdleTimeExceptTheLastWaiting) {
  Start(/*IdleTime=*/50ms);
  TGate gate(3);
  for (int i = 0; i < 3; ++i) source_->Push([&] { gate.ArriveAndWait(5s); });
  ASSERT_TRUE(WaitUntil([&] { return pool_->ThreadCount() == 4; }));
  EXPECT_TRUE(WaitUntil([&] { return pool_->ThreadCount() == 1; }));
  std::this_thread::sleep_for(200ms);  // several idle times
  EXPECT_EQ(pool_->ThreadCount(), 1u);
  EXPECT_EQ(pool_->IdleCount(), 1u);

  std::atomic<bool> ran{false};
  source_->Push([&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

TEST_F(ConnectionThreadPoolTest, ThreadsBeyondTheWaitingLimitEndAfterTheirTask) {
  // Waiting threads may each hold a resource (a descriptor number reserved
  // by accept()): after a burst, no more of them wait than allowed.
  Start(60s, TConnectionThreadPool::kDefaultStackBytes, /*MaxWaiting=*/2);
  constexpr int kTasks = 6;
  TGate gate(kTasks);
  std::atomic<int> passed{0};
  for (int i = 0; i < kTasks; ++i) source_->Push([&] { passed += gate.ArriveAndWait(5s) ? 1 : 0; });
  ASSERT_TRUE(WaitUntil([&] { return passed == kTasks; }));
  EXPECT_TRUE(WaitUntil([&] { return pool_->ThreadCount() == 2; })) << pool_->ThreadCount();
  EXPECT_EQ(pool_->IdleCount(), 2u);

  std::atomic<bool> ran{false};
  source_->Push([&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

TEST_F(ConnectionThreadPoolTest, ThreadsHaveTheRequestedStackSize) {
  constexpr size_t kStack = 512 * 1024;
  Start(60s, kStack);
  std::atomic<size_t> stackSize{0};
  source_->Push([&] {
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &size);
      pthread_attr_destroy(&attributes);
    }
    stackSize = size;
  });
  ASSERT_TRUE(WaitUntil([&] { return stackSize != 0; }));
  // Sanitizer runtimes may add their own share; the process default (8 MiB)
  // must not be what the thread got.
  EXPECT_GE(stackSize, kStack);
  EXPECT_LT(stackSize, 2 * kStack);
}

TEST_F(ConnectionThreadPoolTest, StopWaitsForTheSourceAndNoThreadTakesAfterIt) {
  Start();
  std::atomic<bool> release{false};
  std::atomic<bool> running{false};
  source_->Push([&] {
    running = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  // The thread started to wait in the task's place counts as waiting before
  // it runs; only once it is inside Take must Stop wait for it.
  ASSERT_TRUE(
      WaitUntil([&] { return running && pool_->IdleCount() == 1 && source_->Takes() == 2; }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool_->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped) << "Stop returned while a thread still waited in the source";
  source_->Close();
  stopper.join();
  const int takes = source_->Takes();

  release = true;  // the task ends after Stop: its thread must not take again
  EXPECT_TRUE(WaitUntil([&] { return pool_->ThreadCount() == 0; }));
  EXPECT_EQ(source_->Takes(), takes);
}

TEST(ConnectionThreadPool, PoolMayBeDestroyedByItsOwnTask) {
  // The last owner of the pool is a task running on it, as when a server's
  // last connection releases the server.
  auto source = std::make_shared<TQueueSource>();
  std::atomic<bool> destroyed{false};
  auto pool = std::shared_ptr<TConnectionThreadPool>(new TConnectionThreadPool(source),
                                                     [&](TConnectionThreadPool* owned) {
                                                       delete owned;
                                                       destroyed = true;
                                                     });
  std::atomic<bool> release{false};
  source->Push([owner = pool, &release] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  pool.reset();
  EXPECT_FALSE(destroyed);
  release = true;
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }));
  source->Close();  // lets the waiting thread end
}

}  // namespace
}  // namespace tesk
