#pragma once
// Standing threads of the trace writers: they build a group's records and run its
// syncs side by side.
//
// Each sync mostly waits for the disk, and syncs that arrive together share the disk's
// cache flushes: a group that wrote a file per session (a log and a content store each)
// would otherwise pay one per file in a row. The records of a group are independent of
// each other until they are written. The threads are started once, on first use,
// instead of for every group.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // all have ended. Batches of different callers run one after the other.
  void run(std::vector<std::function<void()>> &tasks);

 private:
  void serve(std::stop_token stop);
  void start_locked();

  std::size_t wanted_;
  std::mutex batch_mutex_;
  std::mutex mutex_;
  std::condition_variable_any work_;
  std::condition_variable done_;
  // Guarded by mutex_: the batch being run, the next task to take, the threads inside it.
  std::vector<std::function<void()>> *tasks_ = nullptr;
  std::size_t next_ = 0;
  std::size_t inside_ = 0;
  std::uint64_t batch_ = 0;
  std::vector<std::jthread> threads_;
};

// The process's pool (never destroyed: a writer may still sync while the process ends).
WriterPool &writer_pool();

}  // namespace tessary::trace
