// TWorkerThread: a long-lived thread with a chosen stack size and an end flag,
// the base of the listener and sweeper threads.
//
// Ownership: the thread is joinable only by its owner; the service never
// joins its workers, they end with the process.
// Thread safety: Terminate and Terminated may be called from any thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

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
  // Sets the end flag; Execute decides when to look at it.
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // Waits for the thread to end. REQUIRES: Start succeeded.
  void Join();

 protected:
  // The thread body. An exception that escapes it ends the thread silently.
  virtual void Execute() = 0;
  // Runs once after Execute returned or failed.
  virtual void DoTerminate() {}

 private:
  static void* Run(void* self);

  pthread_t thread_{};
  bool started_ = false;
  std::atomic<bool> terminated_{false};
};

}  // namespace tesk
