// TConnectionThreadPool: the threads that take connections and serve them.
//
// Idle pool threads wait inside a task source (for the HTTP server: accept()
// on the listening socket), and the thread that takes a task runs it itself,
// so no task is ever handed from one thread to another and the way from a new
// connection to the thread serving it needs no lock. When the thread that
// takes a task was the last one waiting, it first starts a new thread to wait
// in its place, unless MaxThreads threads are alive: then the tasks that come
// meanwhile wait in the source until a thread is done with its task. A thread whose wait ends
// without a task (the source's idle time passed) ends, unless it is the last one waiting, so bursts
// reuse threads and quiet times release them. A thread whose task is done ends instead of waiting
// again when as many threads wait as the pool allows, so that the threads follow the tasks in
// progress.
// Threads are detached and have small stacks: a task must not need deep recursion or large stack
// buffers.
//
// Ownership: the pool and each of its threads share the pool's state and the
// source, so the pool object may be destroyed at any time, also from inside
// one of its own tasks: running tasks finish, and threads end once the source
// lets them go. A task owns what it captures; the captures are released on
// the pool thread right after it runs.
// Thread safety: every member function may be called from any thread; the
// source's Take is called on many pool threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tesk {

namespace detail {
struct TPoolState;
}  // namespace detail

// Where pool threads wait for their tasks.
class TTaskSource {
 public:
  using TTask = std::function<void()>;
  enum class TWaitEnd {
    Task,    // Task holds the next task
    Idle,    // the source's idle time passed without a task
    Closed,  // the source gives no more tasks; later calls end the same way
  };

  virtual ~TTaskSource() = default;

  // Blocks until one of the ends above. Called on many threads at once.
  virtual TWaitEnd Take(TTask& task) = 0;
};

class TConnectionThreadPool {
 public:
  using TTask = TTaskSource::TTask;

  static constexpr size_t kDefaultStackBytes = 256 * 1024;
  static constexpr size_t kUnlimited = SIZE_MAX;

  // Starts the first waiting thread. At most maxWaiting threads (at least
  // one) wait after a task, and at most maxThreads (at least one) are alive.
  // Throws std::system_error when no thread can be started.
  explicit TConnectionThreadPool(std::shared_ptr<TTaskSource> source,
                                 size_t stackBytes = kDefaultStackBytes,
                                 size_t maxWaiting = kUnlimited, size_t maxThreads = kUnlimited);
  TConnectionThreadPool(const TConnectionThreadPool&) = delete;
  TConnectionThreadPool& operator=(const TConnectionThreadPool&) = delete;
  // Tells the threads to end after their current wait or task; does not
  // wait for them.
  ~TConnectionThreadPool();

  // Returns once no pool thread waits in the source and none will call it
  // again, so that the caller may release what Take uses. Running tasks go
  // on. REQUIRES: the source is closed (or this waits until it is).
  void Stop();

  // Threads alive (running a task or waiting), and of those the waiting ones.
  size_t ThreadCount() const;
  size_t IdleCount() const;

 private:
  std::shared_ptr<detail::TPoolState> state_;
};

}  // namespace tesk
