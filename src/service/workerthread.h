// TWorkerThread: a long-lived thread with a chosen stack size and an end
// request that wakes it, the base of the listener, sweeper and signal
// threads.
//
// Ownership: the owner starts the thread and, when it stops, asks it to end
// (Terminate) and waits for it (JoinUntil, or Join). The object outlives its
// thread: a derived object must be joined before its own members go, and the
// destructor of one still joinable asks it to end and waits without a limit.
// Thread safety: Terminate and Terminated may be called from any thread while
// the thread is joinable; Start, Join and JoinUntil by the owner only.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace tesk {

class TWorkerThread {
 public:
  static constexpr size_t kDefaultStackSize = 4194304;

  TWorkerThread() = default;
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;
  virtual ~TWorkerThread();

  // Starts Execute on a new thread with the given stack. Throws on failure.
  void Start(size_t stackSize = kDefaultStackSize);
  // Asks the thread to end: sets the end flag, cuts short every wait on
  // EndToken() and calls WakeForEnd. Execute decides when to look at it.
  void Terminate();
  bool Terminated() const { return end_.stop_requested(); }
  // Waits for the thread to end; at once when it was never started.
  void Join();
  // Waits for the thread to end until deadline; true when it ended (or was
  // never started), false when it still runs: it then stays joinable.
  bool JoinUntil(std::chrono::steady_clock::time_point deadline);

 protected:
  // The thread body. An exception that escapes it ends the thread silently.
  virtual void Execute() = 0;
  // Runs once after Execute returned or failed.
  virtual void DoTerminate() {}
  // Called by Terminate, on the terminating thread: wakes a thread body
  // that blocks where EndToken() cannot reach.
  virtual void WakeForEnd() {}
  // Stopped by Terminate: for waits that end early when the thread is to end.
  std::stop_token EndToken() const { return end_.get_token(); }
  // Sends signalNumber to the thread. REQUIRES: the thread is joinable.
  void SendSignal(int signalNumber);

 private:
  static void* Run(void* self);

  pthread_t thread_{};
  bool started_ = false;  // joinable: started and not yet joined
  std::stop_source end_;
  std::mutex finishedMutex_;
  std::condition_variable finishedChanged_;
  bool finished_ = false;  // GUARDED_BY(finishedMutex_): Run is done with the object
};

}  // namespace tesk
