/*
 * Runs a worker body on a pthread of its own. Start creates the thread with the chosen stack, and
 * Run calls Execute, then DoTerminate, then sets finished_ under finishedMutex_ and notifies. That
 * lets JoinUntil wait against a deadline before it joins. Terminate requests the stop and calls
 * WakeForEnd. Join clears started_, so a later Join, JoinUntil or the destructor returns at once.
 */
#include "service/workerthread.h"

#include <signal.h>

#include "util/fileio.h"

namespace tesk {

TWorkerThread::~TWorkerThread() {
  if (!started_) return;
  Terminate();
  Join();
}

void TWorkerThread::Start(size_t stackSize) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  int rc = pthread_create(&thread_, &attr, &TWorkerThread::Run, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw PosixError("pthread_create", rc);
  // started_ is set only after pthread_create succeeded, so after a failed Start the destructor
  // and Join do nothing.
  started_ = true;
}

void TWorkerThread::Terminate() {
  end_.request_stop();
  WakeForEnd();
}

void TWorkerThread::SendSignal(int signalNumber) { pthread_kill(thread_, signalNumber); }

void TWorkerThread::Join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

bool TWorkerThread::JoinUntil(std::chrono::steady_clock::time_point deadline) {
  if (!started_) return true;
  {
    std::unique_lock<std::mutex> lock(finishedMutex_);
    if (!finishedChanged_.wait_until(lock, deadline, [this] { return finished_; })) return false;
  }
  // Run has returned or is about to: this join is immediate.
  Join();
  return true;
}

void* TWorkerThread::Run(void* self) {
  auto* thread = static_cast<TWorkerThread*>(self);
  try {
    thread->Execute();
  } catch (...) {
    // An error that escapes a worker's body ends it without a log line.
  }
  try {
    thread->DoTerminate();
  } catch (...) {
  }
  {
    // finished_ is set under the mutex the waiter holds, so a JoinUntil between its check and its
    // wait cannot miss the notify.
    std::lock_guard<std::mutex> lock(thread->finishedMutex_);
    thread->finished_ = true;
  }
  thread->finishedChanged_.notify_all();
  return nullptr;
}

}  // namespace tesk
