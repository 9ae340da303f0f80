#pragma once
// Standing threads of the trace writers: they build a group's records and run its
// syncs side by side.
//
// Each sync mostly waits for the disk, and syncs that arrive together share the disk's
// cache flushes: a group that wrote a file per session (a log and a content store each)
// would otherwise pay one per file in a row. The records of a group are independent of
// each other until they are written. The threads are started once, on first use,
// instead of for every group.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary::trace {

// What a batch's tasks mostly do: wait for the disk (every thread helps, the waits
// overlap) or compute (threads beyond the processors the process may run on would only
// take turns on them, each turn a switch).
enum class PoolWork { compute, disk };

// The pool's threads woken for a batch of `tasks` (the caller works on it too): one per
// task beyond the caller's, at most `threads`, and for computing at most one fewer than
// `processors`.
std::size_t pool_threads_to_wake(PoolWork work, std::size_t tasks, std::size_t threads, std::size_t processors);

class WriterPool {
 public:
  explicit WriterPool(std::size_t threads);
  WriterPool(const WriterPool &) = delete;
  WriterPool &operator=(const WriterPool &) = delete;
  ~WriterPool();

  // Runs every task once, on the pool's threads and the calling one, and returns when
  // all have ended. Batches of different callers run at the same time (a group's syncs
  // while the next group's records are built), the older one's tasks taken first.
  // Threads are woken for a batch as `work` needs them (see `pool_threads_to_wake`).
  void run(std::vector<std::function<void()>> &tasks, PoolWork work = PoolWork::compute);

 private:
  struct Batch {
    std::vector<std::function<void()>> *tasks = nullptr;
    std::size_t next = 0;
    std::size_t ended = 0;
  };

  void serve(std::stop_token stop);
  void start_locked();
  // The oldest batch with a task nobody took yet, or null.
  Batch *open_batch_locked();

  std::size_t wanted_;
  std::mutex mutex_;
  std::condition_variable_any work_;
  std::condition_variable done_;
  // Guarded by mutex_: the batches being run, oldest first. Each lives on its caller's
  // stack until all its tasks have ended.
  std::list<Batch *> batches_;
  std::vector<std::jthread> threads_;
  // The process that started the threads. A process forked from it has none of them,
  // and its copy of the wake-up state still counts them as waiting: there a caller runs
  // its tasks itself and leaves that state alone.
  std::atomic<pid_t> owner_{0};
};

// The process's pool (never destroyed: a writer may still sync while the process ends).
WriterPool &writer_pool();

// Runs `each(i)` for every i below `count` on the process's pool, for work that mostly
// waits on the file system: in tasks of about `per_task` items (at least two, at most
// `most_tasks`), each taking the next item as soon as it is done with the last. A single
// item runs on the caller.
void run_each_on_disk(std::size_t count, std::size_t per_task, std::size_t most_tasks,
                      const std::function<void(std::size_t)> &each);

}  // namespace tessary::trace
