#include "http/threadpool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "util/fileio.h"

namespace tesk {

// Waiting counts the threads inside Source->Take or on their way into it.
// A thread leaves the count when Take gives it a task and, unless it ends
// after the task, joins it again before it checks Stopping and calls Take
// once more. Stop sets Stopping and
// then waits for the count to reach zero; as both sides use sequentially
// consistent operations, a thread that joins after Stop saw zero also sees
// Stopping, so no thread calls Take after Stop has returned.
namespace detail {

struct TPoolState {
  using TWaitEnd = TTaskSource::TWaitEnd;

  TPoolState(std::shared_ptr<TTaskSource> theSource, size_t theStackBytes, size_t theMaxWaiting,
             size_t theMaxThreads)
      : Source(std::move(theSource)),
        StackBytes(theStackBytes),
        MaxWaiting(std::max<size_t>(theMaxWaiting, 1)),
        MaxThreads(std::max<size_t>(theMaxThreads, 1)) {}

  // Starts a thread that is counted as waiting from the start. Returns 0, or
  // the error of pthread_create.
  static int StartWaiter(const std::shared_ptr<TPoolState>& self);
  // The same for a thread already counted in Threads.
  static int StartCounted(const std::shared_ptr<TPoolState>& self);
  // Starts a waiting thread unless MaxThreads threads are alive.
  static void StartWaiterUnlessFull(const std::shared_ptr<TPoolState>& self);
  // What a pool thread does from its start to its end.
  static void RunThread(const std::shared_ptr<TPoolState>& self);

  // The waiting thread calling this leaves the count; returns whether it was
  // the last one waiting.
  bool Unwait();
  // Leaves the count unless the caller is the last waiting thread; returns
  // whether it left.
  bool UnwaitUnlessLast();
  // The calling thread, done with its task, joins the count unless
  // MaxWaiting threads wait already; returns whether it joined.
  bool WaitAgainUnlessFull();
  TWaitEnd TakeGuarded(TTaskSource::TTask& task);

  const std::shared_ptr<TTaskSource> Source;
  const size_t StackBytes;
  const size_t MaxWaiting;
  const size_t MaxThreads;
  std::atomic<size_t> Waiting{0};
  std::atomic<size_t> Threads{0};
  std::atomic<bool> Stopping{false};
};

}  // namespace detail

namespace {

using detail::TPoolState;

void RunGuarded(const TConnectionThreadPool::TTask& task) {
  try {
    task();
  } catch (...) {
    // A task reports its own failures; one that escapes ends only this task.
  }
}

void* ThreadMain(void* arg) {
  std::shared_ptr<TPoolState> state;
  {
    std::unique_ptr<std::shared_ptr<TPoolState>> start(
        static_cast<std::shared_ptr<TPoolState>*>(arg));
    state = std::move(*start);
  }
  TPoolState::RunThread(state);
  return nullptr;
}

// Detaches and destroys a pthread attribute set.
class TThreadAttributes {
 public:
  explicit TThreadAttributes(size_t stackBytes) {
    pthread_attr_init(&attr_);
    pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr_, stackBytes);
  }
  TThreadAttributes(const TThreadAttributes&) = delete;
  TThreadAttributes& operator=(const TThreadAttributes&) = delete;
  ~TThreadAttributes() { pthread_attr_destroy(&attr_); }
  const pthread_attr_t* Get() const { return &attr_; }

 private:
  pthread_attr_t attr_;
};

}  // namespace

void TPoolState::StartWaiterUnlessFull(const std::shared_ptr<TPoolState>& self) {
  size_t threads = self->Threads.load();
  while (threads < self->MaxThreads) {
    if (self->Threads.compare_exchange_weak(threads, threads + 1)) {
      StartCounted(self);
      return;
    }
  }
}

int TPoolState::StartWaiter(const std::shared_ptr<TPoolState>& self) {
  self->Threads.fetch_add(1);
  return StartCounted(self);
}

int TPoolState::StartCounted(const std::shared_ptr<TPoolState>& self) {
  self->Waiting.fetch_add(1);
  auto start = std::make_unique<std::shared_ptr<TPoolState>>(self);
  TThreadAttributes attributes(self->StackBytes);
  pthread_t thread;
  const int error = pthread_create(&thread, attributes.Get(), &ThreadMain, start.get());
  if (error != 0) {
    self->Unwait();
    self->Threads.fetch_sub(1);
    return error;
  }
  start.release();  // the thread owns it now
  return 0;
}

void TPoolState::RunThread(const std::shared_ptr<TPoolState>& self) {
  TTaskSource::TTask task;
  while (!self->Stopping.load()) {
    const TWaitEnd end = self->TakeGuarded(task);
    if (end == TWaitEnd::Closed) break;
    if (end == TWaitEnd::Idle) {
      if (self->UnwaitUnlessLast()) {
        self->Threads.fetch_sub(1);
        return;
      }
      continue;
    }
    // Someone must wait for the next task while this one runs. When no
    // thread can be started, the task still runs here; new tasks then wait
    // in the source until it is done.
    if (self->Unwait()) StartWaiterUnlessFull(self);
    RunGuarded(task);
    task = nullptr;  // release the task's captures before waiting again
    if (!self->WaitAgainUnlessFull()) {
      self->Threads.fetch_sub(1);
      return;
    }
  }
  self->Unwait();
  self->Threads.fetch_sub(1);
}

bool TPoolState::Unwait() {
  const bool last = Waiting.fetch_sub(1) == 1;
  if (Stopping.load()) Waiting.notify_all();
  return last;
}

bool TPoolState::UnwaitUnlessLast() {
  size_t waiting = Waiting.load();
  while (waiting > 1) {
    if (Waiting.compare_exchange_weak(waiting, waiting - 1)) return true;
  }
  return false;
}

bool TPoolState::WaitAgainUnlessFull() {
  size_t waiting = Waiting.load();
  while (waiting < MaxWaiting) {
    if (Waiting.compare_exchange_weak(waiting, waiting + 1)) return true;
  }
  return false;
}

TPoolState::TWaitEnd TPoolState::TakeGuarded(TTaskSource::TTask& task) {
  try {
    return Source->Take(task);
  } catch (...) {
    // Treated as a wait without a task: the thread ends unless it is the
    // last one waiting.
    task = nullptr;
    return TWaitEnd::Idle;
  }
}

TConnectionThreadPool::TConnectionThreadPool(std::shared_ptr<TTaskSource> source, size_t stackBytes,
                                             size_t maxWaiting, size_t maxThreads)
    : state_(std::make_shared<TPoolState>(std::move(source), stackBytes, maxWaiting, maxThreads)) {
  if (const int error = TPoolState::StartWaiter(state_)) throw PosixError("pthread_create", error);
}

TConnectionThreadPool::~TConnectionThreadPool() { state_->Stopping.store(true); }

void TConnectionThreadPool::Stop() {
  state_->Stopping.store(true);
  for (size_t waiting = state_->Waiting.load(); waiting != 0; waiting = state_->Waiting.load()) {
    state_->Waiting.wait(waiting);
  }
}

size_t TConnectionThreadPool::ThreadCount() const { return state_->Threads.load(); }

size_t TConnectionThreadPool::IdleCount() const { return state_->Waiting.load(); }

}  // namespace tesk
