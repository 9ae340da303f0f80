#include "trace/writer_pool.hpp"

#include <system_error>

namespace tessary::trace {
namespace {

// Threads at most, which is the syncs in flight at once: 256 new files of a few
// kilobytes took about 50 ms to sync with 8 threads and about 30 ms with 32; more
// gained nothing.
constexpr std::size_t kWriterPoolThreads = 32;

}  // namespace

WriterPool::WriterPool(std::size_t threads) : wanted_(threads) {}

WriterPool::~WriterPool() {
  for (auto &thread : threads_) thread.request_stop();
  work_.notify_all();
  threads_.clear();
}

void WriterPool::start_locked() {
  while (threads_.size() < wanted_) {
    try {
      threads_.emplace_back([this](std::stop_token stop) { serve(std::move(stop)); });
    } catch (const std::system_error &) {
      wanted_ = threads_.size();  // the threads there are, and the caller, do the work
      break;
    }
  }
}

void WriterPool::run(std::vector<std::function<void()>> &tasks) {
  if (tasks.empty()) return;
  std::lock_guard batch(batch_mutex_);
  std::unique_lock lock(mutex_);
  if (tasks.size() > 1) start_locked();
  tasks_ = &tasks;
  next_ = 0;
  ++batch_;
  work_.notify_all();
  while (next_ < tasks.size()) {
    const std::size_t i = next_++;
    lock.unlock();
    tasks[i]();
    lock.lock();
  }
  // No thread may still hold a task of this batch once it is handed back.
  tasks_ = nullptr;
  done_.wait(lock, [&] { return inside_ == 0; });
}

void WriterPool::serve(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  std::uint64_t seen = 0;
  for (;;) {
    work_.wait(lock, stop, [&] { return tasks_ != nullptr && batch_ != seen && next_ < tasks_->size(); });
    if (stop.stop_requested()) return;
    seen = batch_;
    std::vector<std::function<void()>> &tasks = *tasks_;
    ++inside_;
    while (next_ < tasks.size()) {
      const std::size_t i = next_++;
      lock.unlock();
      tasks[i]();
      lock.lock();
    }
    if (--inside_ == 0) done_.notify_all();
  }
}

WriterPool &writer_pool() {
  static WriterPool *pool = new WriterPool(kWriterPoolThreads);
  return *pool;
}

}  // namespace tessary::trace
