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

bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + Limit;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Lets Count parties wait for each other, giving up after a time limit.
class TGate {
 public:
  explicit TGate(int Count) : FCount(Count) {}
  // Whether all parties arrived in time.
  bool ArriveAndWait(std::chrono::milliseconds Limit) {
    std::unique_lock lock(FMutex);
    if (++FArrived == FCount) FAllArrived.notify_all();
    return FAllArrived.wait_for(lock, Limit, [this] { return FArrived >= FCount; });
  }

 private:
  std::mutex FMutex;
  std::condition_variable FAllArrived;
  int FCount;
  int FArrived = 0;
};

// Tasks pushed by the test; Take waits up to the idle time for one.
class TQueueSource : public TTaskSource {
 public:
  explicit TQueueSource(std::chrono::milliseconds IdleTime = 60s) : FIdleTime(IdleTime) {}

  void Push(TTask Task) {
    std::lock_guard lock(FMutex);
    FQueue.push_back(std::move(Task));
    FChanged.notify_one();
  }

  void Close() {
    std::lock_guard lock(FMutex);
    FClosed = true;
    FChanged.notify_all();
  }

  int Takes() const { return FTakes.load(); }

  TWaitEnd Take(TTask& Task) override {
    ++FTakes;
    std::unique_lock lock(FMutex);
    if (!FChanged.wait_for(lock, FIdleTime, [this] { return FClosed || !FQueue.empty(); })) {
      return TWaitEnd::Idle;
    }
    if (FClosed) return TWaitEnd::Closed;
    Task = std::move(FQueue.front());
    FQueue.pop_front();
    return TWaitEnd::Task;
  }

 private:
  const std::chrono::milliseconds FIdleTime;
  std::atomic<int> FTakes{0};
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<TTask> FQueue;  // GUARDED_BY(FMutex)
  bool FClosed = false;      // GUARDED_BY(FMutex)
};

// A pool on a queue source; the source is closed and the pool stopped at the
// end, so that no thread outlives the test.
class ConnectionThreadPoolTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds IdleTime = 60s,
             size_t StackBytes = TConnectionThreadPool::kDefaultStackBytes,
             size_t MaxWaiting = TConnectionThreadPool::kUnlimited) {
    FSource = std::make_shared<TQueueSource>(IdleTime);
    FPool = std::make_unique<TConnectionThreadPool>(FSource, StackBytes, MaxWaiting);
  }

  void TearDown() override {
    if (FSource) FSource->Close();
    if (FPool) {
      FPool->Stop();
      EXPECT_TRUE(WaitUntil([this] { return FPool->ThreadCount() == 0; }));
    }
  }

  std::shared_ptr<TQueueSource> FSource;
  std::unique_ptr<TConnectionThreadPool> FPool;
};

TEST_F(ConnectionThreadPoolTest, WaitingThreadIsReusedAfterATaskAndAfterAFailingTask) {
  Start();
  EXPECT_TRUE(WaitUntil([&] { return FPool->ThreadCount() == 1 && FPool->IdleCount() == 1; }));
  std::atomic<bool> first_done{false};
  FSource->Push([&] {
    first_done = true;
    throw std::runtime_error("swallowed by the pool");
  });
  // The thread that took the task started one to wait meanwhile, and both
  // wait again once the task has failed.
  ASSERT_TRUE(WaitUntil([&] { return first_done && FPool->IdleCount() == 2; }));
  EXPECT_EQ(FPool->ThreadCount(), 2u);

  std::atomic<bool> second_done{false};
  FSource->Push([&] { second_done = true; });
  ASSERT_TRUE(WaitUntil([&] { return second_done && FPool->IdleCount() == 2; }));
  EXPECT_EQ(FPool->ThreadCount(), 2u);
}

TEST_F(ConnectionThreadPoolTest, AThreadWaitsWhileTheOnlyOneRunsATask) {
  Start();
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  FSource->Push([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return FPool->ThreadCount() == 2 && FPool->IdleCount() == 1; }));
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
    FSource->Push([&] {
      if (gate.ArriveAndWait(5s)) ++passed;
      ++finished;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return finished == kTasks; }, 10s));
  EXPECT_EQ(passed, kTasks);
  // One thread per task and the one that waited while all of them ran.
  EXPECT_EQ(FPool->ThreadCount(), static_cast<size_t>(kTasks + 1));
}

TEST_F(ConnectionThreadPoolTest, TwoWaitingThreadsTakeTwoTasksAndAThirdGetsANewThread) {
  Start();
  std::atomic<bool> warmed{false};
  FSource->Push([&] { warmed = true; });
  ASSERT_TRUE(WaitUntil([&] { return warmed && FPool->IdleCount() == 2; }));

  TGate gate(4);
  std::atomic<int> passed{0};
  for (int i = 0; i < 3; ++i) FSource->Push([&] { passed += gate.ArriveAndWait(5s) ? 1 : 0; });
  EXPECT_TRUE(gate.ArriveAndWait(5s));
  ASSERT_TRUE(WaitUntil([&] { return passed == 3; }));
  EXPECT_EQ(FPool->ThreadCount(), 4u);
}

TEST_F(ConnectionThreadPoolTest, IdleThreadsEndAfterTheIdleTimeExceptTheLastWaiting) {
  Start(/*IdleTime=*/50ms);
  TGate gate(3);
  for (int i = 0; i < 3; ++i) FSource->Push([&] { gate.ArriveAndWait(5s); });
  ASSERT_TRUE(WaitUntil([&] { return FPool->ThreadCount() == 4; }));
  EXPECT_TRUE(WaitUntil([&] { return FPool->ThreadCount() == 1; }));
  std::this_thread::sleep_for(200ms);  // several idle times
  EXPECT_EQ(FPool->ThreadCount(), 1u);
  EXPECT_EQ(FPool->IdleCount(), 1u);

  std::atomic<bool> ran{false};
  FSource->Push([&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

TEST_F(ConnectionThreadPoolTest, ThreadsBeyondTheWaitingLimitEndAfterTheirTask) {
  // Waiting threads may each hold a resource (a descriptor number reserved
  // by accept()): after a burst, no more of them wait than allowed.
  Start(60s, TConnectionThreadPool::kDefaultStackBytes, /*MaxWaiting=*/2);
  constexpr int kTasks = 6;
  TGate gate(kTasks);
  std::atomic<int> passed{0};
  for (int i = 0; i < kTasks; ++i) FSource->Push([&] { passed += gate.ArriveAndWait(5s) ? 1 : 0; });
  ASSERT_TRUE(WaitUntil([&] { return passed == kTasks; }));
  EXPECT_TRUE(WaitUntil([&] { return FPool->ThreadCount() == 2; })) << FPool->ThreadCount();
  EXPECT_EQ(FPool->IdleCount(), 2u);

  std::atomic<bool> ran{false};
  FSource->Push([&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

TEST_F(ConnectionThreadPoolTest, ThreadsHaveTheRequestedStackSize) {
  constexpr size_t kStack = 512 * 1024;
  Start(60s, kStack);
  std::atomic<size_t> stack_size{0};
  FSource->Push([&] {
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &size);
      pthread_attr_destroy(&attributes);
    }
    stack_size = size;
  });
  ASSERT_TRUE(WaitUntil([&] { return stack_size != 0; }));
  // Sanitizer runtimes may add their own share; the process default (8 MiB)
  // must not be what the thread got.
  EXPECT_GE(stack_size, kStack);
  EXPECT_LT(stack_size, 2 * kStack);
}

TEST_F(ConnectionThreadPoolTest, StopWaitsForTheSourceAndNoThreadTakesAfterIt) {
  Start();
  std::atomic<bool> release{false};
  std::atomic<bool> running{false};
  FSource->Push([&] {
    running = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  // The thread started to wait in the task's place counts as waiting before
  // it runs; only once it is inside Take must Stop wait for it.
  ASSERT_TRUE(
      WaitUntil([&] { return running && FPool->IdleCount() == 1 && FSource->Takes() == 2; }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    FPool->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped) << "Stop returned while a thread still waited in the source";
  FSource->Close();
  stopper.join();
  const int takes = FSource->Takes();

  release = true;  // the task ends after Stop: its thread must not take again
  EXPECT_TRUE(WaitUntil([&] { return FPool->ThreadCount() == 0; }));
  EXPECT_EQ(FSource->Takes(), takes);
}

TEST(ConnectionThreadPool, PoolMayBeDestroyedByItsOwnTask) {
  // The last owner of the pool is a task running on it, as when a server's
  // last connection releases the server.
  auto source = std::make_shared<TQueueSource>();
  std::atomic<bool> destroyed{false};
  auto pool = std::shared_ptr<TConnectionThreadPool>(new TConnectionThreadPool(source),
                                                     [&](TConnectionThreadPool* Pool) {
                                                       delete Pool;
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
