#include "service/workerthread.h"

#include "util/fileio.h"

namespace tesk {

TWorkerThread::~TWorkerThread() {
  if (FStarted) pthread_detach(FThread);
}

void TWorkerThread::Start(size_t StackSize) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, StackSize);
  int rc = pthread_create(&FThread, &attr, &TWorkerThread::Run, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw PosixError("pthread_create", rc);
  FStarted = true;
}

void TWorkerThread::Join() {
  if (!FStarted) return;
  pthread_join(FThread, nullptr);
  FStarted = false;
}

void* TWorkerThread::Run(void* Self) {
  auto* thread = static_cast<TWorkerThread*>(Self);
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
