#include "service/workerthread.h"

#include "util/fileio.h"

namespace tesk {

TWorkerThread::~TWorkerThread() {
  if (started_) pthread_detach(thread_);
}

void TWorkerThread::Start(size_t stackSize) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  int rc = pthread_create(&thread_, &attr, &TWorkerThread::Run, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw PosixError("pthread_create", rc);
  started_ = true;
}

void TWorkerThread::Join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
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
  return nullptr;
}

}  // namespace tesk
