#include "http/threadpool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "util/fileio.h"

namespace tesk {

// Invariant: FIdle + FQueue.size() is the number of threads waiting in
// WaitForTask. Run takes one idle thread for a task by lowering FIdle as it
// queues the task, so every queued task has a waiting thread of its own.
namespace detail {

struct TPoolState {
  using TTask = TConnectionThreadPool::TTask;

  explicit TPoolState(std::chrono::milliseconds Timeout) : IdleTimeout(Timeout) {}

  // Waits for a queued task; returns an empty one when the idle timeout
  // passes or the pool is gone, after which the calling thread must end.
  TTask WaitForTask();

  const std::chrono::milliseconds IdleTimeout;
  mutable std::mutex Mutex;
  std::condition_variable TaskQueued;
  std::deque<TTask> Queue;  // GUARDED_BY(Mutex)
  size_t Idle = 0;          // GUARDED_BY(Mutex): waiting threads not yet taken
  size_t Threads = 0;       // GUARDED_BY(Mutex): threads alive
  bool Stopping = false;    // GUARDED_BY(Mutex): the pool object is gone
};

}  // namespace detail

namespace {

// What a new thread starts with; owned by the thread once it runs.
struct TThreadStart {
  std::shared_ptr<detail::TPoolState> State;
  TConnectionThreadPool::TTask First;
};

void RunGuarded(const TConnectionThreadPool::TTask& Task) {
  try {
    Task();
  } catch (...) {
    // A task reports its own failures; one that escapes ends only this task.
  }
}

void* ThreadMain(void* Arg) {
  std::unique_ptr<TThreadStart> start(static_cast<TThreadStart*>(Arg));
  const std::shared_ptr<detail::TPoolState> state = std::move(start->State);
  TConnectionThreadPool::TTask task = std::move(start->First);
  start.reset();
  while (task) {
    RunGuarded(task);
    task = nullptr;  // release the task's captures before idling
    task = state->WaitForTask();
  }
  return nullptr;
}

// Detaches and destroys a pthread attribute set.
class TThreadAttributes {
 public:
  explicit TThreadAttributes(size_t StackBytes) {
    pthread_attr_init(&FAttr);
    pthread_attr_setdetachstate(&FAttr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&FAttr, StackBytes);
  }
  TThreadAttributes(const TThreadAttributes&) = delete;
  TThreadAttributes& operator=(const TThreadAttributes&) = delete;
  ~TThreadAttributes() { pthread_attr_destroy(&FAttr); }
  const pthread_attr_t* Get() const { return &FAttr; }

 private:
  pthread_attr_t FAttr;
};

}  // namespace

TConnectionThreadPool::TTask detail::TPoolState::WaitForTask() {
  std::unique_lock lock(Mutex);
  ++Idle;
  TaskQueued.wait_for(lock, IdleTimeout, [this] { return !Queue.empty() || Stopping; });
  if (!Queue.empty()) {
    TTask task = std::move(Queue.front());
    Queue.pop_front();
    return task;  // Run already took this thread off the idle count
  }
  --Idle;
  --Threads;
  return {};
}

TConnectionThreadPool::TConnectionThreadPool(size_t StackBytes,
                                             std::chrono::milliseconds IdleTimeout)
    : FState(std::make_shared<detail::TPoolState>(IdleTimeout)), FStackBytes(StackBytes) {}

TConnectionThreadPool::~TConnectionThreadPool() {
  std::lock_guard lock(FState->Mutex);
  FState->Stopping = true;
  FState->TaskQueued.notify_all();
}

void TConnectionThreadPool::Run(TTask Task) {
  {
    std::lock_guard lock(FState->Mutex);
    if (FState->Idle > 0) {
      --FState->Idle;
      FState->Queue.push_back(std::move(Task));
      FState->TaskQueued.notify_one();
      return;
    }
    ++FState->Threads;
  }
  StartThread(std::move(Task));
}

void TConnectionThreadPool::StartThread(TTask Task) {
  auto start = std::make_unique<TThreadStart>(TThreadStart{FState, std::move(Task)});
  TThreadAttributes attributes(FStackBytes);
  pthread_t thread;
  const int error = pthread_create(&thread, attributes.Get(), &ThreadMain, start.get());
  if (error != 0) {
    {
      std::lock_guard lock(FState->Mutex);
      --FState->Threads;
    }
    throw PosixError("pthread_create", error);
  }
  start.release();  // the thread owns it now
}

size_t TConnectionThreadPool::ThreadCount() const {
  std::lock_guard lock(FState->Mutex);
  return FState->Threads;
}

size_t TConnectionThreadPool::IdleCount() const {
  std::lock_guard lock(FState->Mutex);
  return FState->Idle;
}

}  // namespace tesk
