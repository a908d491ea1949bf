// The connection thread pool: tasks never wait for each other, idle threads
// are reused and end after the idle timeout.
#include "http/threadpool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tesk {
namespace {

using namespace std::chrono_literals;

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

TEST(ConnectionThreadPool, IdleThreadIsReusedAfterATaskAndAfterAFailingTask) {
  TConnectionThreadPool pool;
  std::atomic<bool> first_done{false};
  std::thread::id first_thread;
  pool.Run([&] {
    first_thread = std::this_thread::get_id();
    first_done = true;
    throw std::runtime_error("swallowed by the pool");
  });
  ASSERT_TRUE(WaitUntil([&] { return first_done && pool.IdleCount() == 1; }));

  std::atomic<bool> second_done{false};
  std::thread::id second_thread;
  pool.Run([&] {
    second_thread = std::this_thread::get_id();
    second_done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return second_done.load(); }));
  EXPECT_EQ(second_thread, first_thread);
  EXPECT_EQ(pool.ThreadCount(), 1u);
}

TEST(ConnectionThreadPool, BusyPoolStartsNewThreadsAtOnce) {
  // Each task waits for all others: this only finishes when all run at once.
  constexpr int kTasks = 40;
  TConnectionThreadPool pool;
  TGate gate(kTasks);
  std::atomic<int> passed{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.Run([&] {
      if (gate.ArriveAndWait(5s)) ++passed;
      ++finished;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return finished == kTasks; }, 10s));
  EXPECT_EQ(passed, kTasks);
  EXPECT_EQ(pool.ThreadCount(), static_cast<size_t>(kTasks));
}

TEST(ConnectionThreadPool, OneIdleThreadTakesOnlyOneOfTwoTasks) {
  // One idle thread, then two tasks that need each other: the second must get
  // a new thread although it arrives before the idle one has woken up.
  TConnectionThreadPool pool;
  std::atomic<bool> warmed{false};
  pool.Run([&] { warmed = true; });
  ASSERT_TRUE(WaitUntil([&] { return warmed && pool.IdleCount() == 1; }));

  TGate gate(3);
  std::atomic<int> passed{0};
  for (int i = 0; i < 2; ++i) pool.Run([&] { passed += gate.ArriveAndWait(5s) ? 1 : 0; });
  EXPECT_TRUE(gate.ArriveAndWait(5s));
  ASSERT_TRUE(WaitUntil([&] { return passed == 2; }));
  EXPECT_EQ(pool.ThreadCount(), 2u);
}

TEST(ConnectionThreadPool, IdleThreadsEndAfterTheIdleTimeout) {
  TConnectionThreadPool pool(TConnectionThreadPool::kDefaultStackBytes, 50ms);
  for (int i = 0; i < 3; ++i) pool.Run([] { std::this_thread::sleep_for(10ms); });
  EXPECT_TRUE(WaitUntil([&] { return pool.ThreadCount() == 0; }));
  EXPECT_EQ(pool.IdleCount(), 0u);

  std::atomic<bool> ran{false};
  pool.Run([&] { ran = true; });  // a new thread after all have ended
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

TEST(ConnectionThreadPool, ThreadsHaveTheRequestedStackSize) {
  constexpr size_t kStack = 512 * 1024;
  TConnectionThreadPool pool(kStack);
  std::atomic<size_t> stack_size{0};
  pool.Run([&] {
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

TEST(ConnectionThreadPool, PoolMayBeDestroyedByItsOwnTask) {
  // The last owner of the pool is a task running on it, as when a server's
  // last connection releases the server.
  std::atomic<bool> destroyed{false};
  auto pool = std::shared_ptr<TConnectionThreadPool>(new TConnectionThreadPool(),
                                                     [&](TConnectionThreadPool* Pool) {
                                                       delete Pool;
                                                       destroyed = true;
                                                     });
  std::atomic<bool> release{false};
  pool->Run([owner = pool, &release] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  pool.reset();
  EXPECT_FALSE(destroyed);
  release = true;
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }));
}

}  // namespace
}  // namespace tesk
