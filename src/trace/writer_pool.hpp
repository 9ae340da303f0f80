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

class WriterPool {
 public:
  explicit WriterPool(std::size_t threads);
  WriterPool(const WriterPool &) = delete;
  WriterPool &operator=(const WriterPool &) = delete;
  ~WriterPool();

  // Runs every task once, on the pool's threads and the calling one, and returns when
  // all have ended. Batches of different callers run at the same time (a group's syncs
  // while the next group's records are built), the older one's tasks taken first.
  void run(std::vector<std::function<void()>> &tasks);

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

}  // namespace tessary::trace
