// TConnectionThreadPool: the threads that serve connections.
//
// Every task starts at once: on an idle pool thread when one is waiting,
// otherwise on a thread started for it, so a task never waits for another to
// finish and the number of threads has no bound. A thread that has finished a
// task waits up to the idle timeout for the next one and then ends, so bursts
// reuse threads and quiet times release them. Threads are detached and have
// small stacks: a task must not need deep recursion or large stack buffers.
//
// Ownership: the pool and each of its threads share the pool's state, so the
// pool object may be destroyed at any time, also from inside one of its own
// tasks: running tasks finish, idle threads end promptly. A task owns what it
// captures; the captures are released on the pool thread right after it runs.
// Thread safety: every member function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tesk {

namespace detail {
struct TPoolState;
}  // namespace detail

class TConnectionThreadPool {
 public:
  using TTask = std::function<void()>;

  static constexpr size_t kDefaultStackBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{60000};

  explicit TConnectionThreadPool(size_t StackBytes = kDefaultStackBytes,
                                 std::chrono::milliseconds IdleTimeout = kDefaultIdleTimeout);
  TConnectionThreadPool(const TConnectionThreadPool&) = delete;
  TConnectionThreadPool& operator=(const TConnectionThreadPool&) = delete;
  // Tells idle threads to end; does not wait for running tasks.
  ~TConnectionThreadPool();

  // Runs Task on a pool thread without waiting for other tasks. An exception
  // that leaves Task is swallowed. Throws std::system_error when no thread is
  // idle and no new one can be started; Task is then destroyed unrun.
  void Run(TTask Task);

  // Threads alive (running a task or idle), and of those the idle ones that
  // no task has been handed to yet.
  size_t ThreadCount() const;
  size_t IdleCount() const;

 private:
  void StartThread(TTask Task);

  std::shared_ptr<detail::TPoolState> FState;
  size_t FStackBytes;
};

}  // namespace tesk
